/*
 * Turns file entries of a conversation into share candidates and decides which local files a share
 * may read. resolve_conversation_workspace_path settles the folders first;
 * build_share_file_candidate then looks for the entry's file under them, tests it with
 * is_share_path_allowed, measures and checks it, and derives the id last, from what was found.
 * Link targets take a separate way through resolve_artifact_link_file, against roots the caller
 * supplies. Containment is judged on canonical paths where they can be had, so the results depend
 * on the disk at the time of the call.
 */
#include "sharing/share_candidates.h"

#include "common/markdown_links.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "storage/file_manager.h"
#include "storage/file_store/upload_paths.h"

namespace tarvo::sharing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A value of another type is treated like a missing one, so callers can put a default behind it
// and a malformed entry does not throw here.
std::optional<std::string> string_at(const json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first key, or the second only when the first is absent.
std::optional<std::string> string_or(const json& entry, const char* first, const char* second) {
  // Presence decides, not type: with {"fileName": 7, "originalName": "a"} the result is empty
  // rather than "a".
  if (entry.is_object() && entry.contains(first)) return string_at(entry, first);
  return string_at(entry, second);
}

// The error_code overload keeps a missing or unreadable path from throwing. Symbolic links are
// followed; a directory gives nothing.
std::optional<fs::path> regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  return path;
}

// The length prefix keeps field borders in the hash: without it "ab","c" and "a","bc" would give
// the same digest. Bytes are taken by arithmetic, low one first, so the machine's byte order does
// not matter: 258 gives 2, 1, then six zeros.
void feed(Sha256& hash, std::string_view text) {
  std::uint8_t length[8];
  std::uint64_t n = text.size();
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  hash.update(std::span<const std::uint8_t>(length, 8));
  hash.update(text);
}

}  // namespace

ResolvedConversationWorkspace resolve_conversation_workspace_path(const fs::path& data_home,
                                                                  const fs::path& default_folder,
                                                                  const fs::path& workspace_root,
                                                                  const std::optional<fs::path>& authorized) {
  ResolvedConversationWorkspace out;
  out.data_home = canonicalize_or_unchanged(data_home);
  out.default_folder = canonicalize_or_unchanged(default_folder);
  // Reads the two folders set above through the reference to `out`, so they must be assigned
  // first. With data home /d and default folder /d/defaultFolder, /d/logs becomes
  // /d/defaultFolder, while /d/defaultFolder/x and /w stay.
  const auto confined = [&](const fs::path& p) {
    const fs::path c = canonicalize_or_unchanged(p);
    if (path_within(c, out.data_home) && !path_within(c, out.default_folder)) return out.default_folder;
    return c;
  };
  out.workspace_root = confined(workspace_root);
  out.effective_workspace = confined(authorized ? *authorized : workspace_root);
  // Judged by the resulting path, not by the input: an authorised folder that was replaced by the
  // default folder reports "defaultFolder".
  if (out.effective_workspace == out.default_folder)
    out.source = "defaultFolder";
  else
    out.source = authorized ? "authorizedWorkspace" : "workspacePath";
  return out;
}

std::optional<fs::path> canonical_folder(const fs::path& path) { return canonical_path_or_none(path); }

// Comparing whole components matters: /a/bc is not inside /a/b, although the text begins alike.
bool path_within(const fs::path& path, const fs::path& base) {
  return starts_with_components(canonicalize_or_unchanged(path), canonicalize_or_unchanged(base));
}

bool is_share_path_allowed(const ResolvedConversationWorkspace& workspace, const fs::path& path,
                           const fs::path& conversation_folder, const fs::path& effective_workspace) {
  const bool in_conversation = path_within(path, conversation_folder);
  const bool in_default = path_within(path, workspace.default_folder);
  const bool inside = in_conversation || path_within(path, effective_workspace) ||
                      path_within(path, workspace.workspace_root) || in_default;
  if (!inside) return false;
  // A workspace may contain the data home, so being inside it is not enough. With workspace /u and
  // data home /u/d, /u/d/keys is refused here, while /u/a.txt and files of the conversation or
  // default folder pass.
  return !path_within(path, workspace.data_home) || in_conversation || in_default;
}

std::optional<fs::path> resolve_artifact_link_file(std::string_view target,
                                                   const std::vector<fs::path>& roots) {
  auto cleaned = clean_link_target(target);
  if (!cleaned) return std::nullopt;
  const fs::path path(*cleaned);
  std::error_code ec;
  // Handled apart from relative targets because joining a root with an absolute path drops the
  // root. The first root containing the file decides; if the target is no regular file, no further
  // root is tried.
  if (path.is_absolute()) {
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    for (const auto& root : roots)
      if (starts_with_components(canonical, root)) return regular_file(canonical);
    return std::nullopt;
  }
  // The order of the roots is their priority. A target that is missing under one root, or leaves
  // it through ".." or a link, moves on to the next. The roots are compared as given, so they must
  // already be canonical.
  for (const auto& root : roots) {
    const fs::path canonical = fs::canonical(root / path, ec);
    if (ec || !starts_with_components(canonical, root)) continue;
    if (auto file = regular_file(canonical)) return file;
  }
  return std::nullopt;
}

// The order and number of fed fields are part of the id; changing either changes the ids. A
// missing location adds nothing, whereas an empty one would add its eight length bytes, so the two
// differ.
std::string share_candidate_id(std::string_view source, std::string_view entry_id, std::string_view scope,
                               std::string_view stored_path, const std::optional<std::string>& location) {
  Sha256 hash;
  feed(hash, source);
  feed(hash, entry_id);
  feed(hash, scope);
  feed(hash, stored_path);
  if (location) feed(hash, *location);
  return "file:" + std::string(source) + ":" + std::string(entry_id) + ":" + hash.finish_hex();
}

// Reports an unusable file through `unavailable_reason` instead of failing, so the entry still
// yields a candidate with an id.
ShareFileCandidate build_share_file_candidate(const json& entry, std::string_view source,
                                              bool eligible_by_default, const fs::path& conversation_folder,
                                              const fs::path& effective_workspace,
                                              const ResolvedConversationWorkspace& workspace) {
  ShareFileCandidate c;
  c.source = std::string(source);
  c.entry_id = string_at(entry, "id").value_or("");
  c.file_name = string_or(entry, "fileName", "originalName").value_or("未命名文件");
  c.file_type = string_at(entry, "fileType").value_or("unknown");
  const std::string stored = string_or(entry, "storedPath", "filePath").value_or("");
  const std::string scope = string_at(entry, "storageScope").value_or("conversation");
  // The object test comes first because value() throws on any other JSON type; a missing path
  // yields null and leaves `storage_root` empty.
  std::optional<std::string> storage_root;
  if (entry.is_object())
    if (auto p = entry.value(json::json_pointer("/storageRoot/path"), json()); p.is_string())
      storage_root = p.get<std::string>();
  c.message_id = string_at(entry, "messageId");
  if (c.message_id) c.message_ids.push_back(*c.message_id);
  const json* size_field = entry.is_object() && entry.contains("fileSize") ? &entry["fileSize"] : nullptr;
  // Accepts integers from 0 up, whether the JSON holds them as signed or unsigned; -5 or 1.5
  // counts as not recorded. With `positive_only` a recorded 0 does too.
  const auto recorded_size = [&](bool positive_only) -> std::optional<std::uint64_t> {
    if (!size_field || !size_field->is_number_integer()) return std::nullopt;
    if (size_field->is_number_unsigned()) {
      const auto v = size_field->get<std::uint64_t>();
      if (positive_only && v == 0) return std::nullopt;
      return v;
    }
    const auto v = size_field->get<std::int64_t>();
    if (v < 0 || (positive_only && v == 0)) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };

  // Only a stored file inside its own base, and only inside the folders a share reads.
  Result<fs::path> resolved = fail("unresolved");
  if (scope == "workspace") {
    resolved =
        storage::resolve_stored_file(storage_root ? fs::path(*storage_root) : effective_workspace, stored);
  } else {
    resolved = storage::resolve_stored_file(conversation_folder, stored);
    // The conversation folder wins when both places hold a file of that stored path.
    if (!resolved) resolved = storage::resolve_stored_file(workspace.workspace_root, stored);
  }
  // A file the user attached: the page's upload (or a chat image's copy) in its folder of the data home, or
  // a file picked in the conversation's workspace by its absolute path.
  bool attached_in_data_home = false;
  if (!resolved && source == "upload") {
    if (auto in_home = storage::file_store::resolve_data_home_attachment(workspace.data_home, stored)) {
      resolved = std::move(*in_home);
      // Remembered because such a file may lie in a part of the data home that the folder test
      // below would refuse.
      attached_in_data_home = true;
    } else if (fs::path(stored).is_absolute()) {
      resolved = storage::resolve_stored_file(effective_workspace, stored);
    }
  }
  // The base may have come from the entry's own "storageRoot", so lying inside it does not settle
  // access; the path must also lie in the folders of this conversation.
  if (resolved && !attached_in_data_home &&
      !is_share_path_allowed(workspace, *resolved, conversation_folder, effective_workspace))
    resolved = fail("not allowed");

  if (!resolved) {
    // A refused path ends here as well, so the candidate does not tell it from a missing file. The
    // size is the entry's record, or 0.
    c.unavailable_reason = "fileMissing";
    c.size_bytes = recorded_size(false).value_or(0);
  } else {
    c.local_path = *resolved;
    std::error_code ec;
    const auto size = fs::file_size(*resolved, ec);
    // The size on disk wins; the record only steps in when the disk cannot be asked. A file of 0
    // bytes stays "emptyFile" even if 500 were recorded.
    if (!ec) {
      c.size_bytes = size;
    } else if (auto recorded = recorded_size(true)) {
      c.size_bytes = *recorded;
    } else {
      c.size_bytes = 0;
    }
    if (c.size_bytes == 0) {
      c.unavailable_reason = "emptyFile";
    } else if (auto reason = check_share_file_name(c.file_name, c.file_type)) {
      c.unavailable_reason = reason;
    } else {
      auto planned = plan_share_file_content(*resolved, c.file_name, source);
      c.unavailable_reason = planned.reason;
      c.plan = planned.plan;
    }
  }
  // Keeps two rules: a candidate is selectable exactly when it has no reason against it, and is
  // never preselected unless selectable.
  c.selectable = !c.unavailable_reason.has_value();
  c.selected_by_default = c.selectable && eligible_by_default;
  if (c.plan) c.normalized_file_name = c.plan->normalized_file_name;
  // Taken after the resolution, so an entry's id can change when its file stops resolving: the
  // location falls back from the file's path to the storage root, or to none.
  std::optional<std::string> location;
  if (c.local_path)
    location = unicode::to_valid_utf8_lossy(c.local_path->string());
  else if (storage_root)
    location = storage_root;
  c.candidate_id = share_candidate_id(c.source, c.entry_id, scope, stored, location);
  return c;
}

// Equal flag and name give false both ways, as a sort's strict ordering requires. Byte order puts
// "Z" before "a".
bool compare_share_candidates(const ShareFileCandidate& a, const ShareFileCandidate& b) {
  if (a.selected_by_default != b.selected_by_default) return a.selected_by_default;
  return a.file_name < b.file_name;
}

}  // namespace tarvo::sharing
