/*
 * Gives a preserved conversation its own set of artifacts in two passes over the file store. The
 * first pass walks the old conversation's file entries, copies what it can reach, adds an entry
 * per derived id and fills a map from old id to new id and paths. The second pass uses that map to
 * rewrite the copy's messages, and the new ids are recorded as the copy's artifacts last. The ids
 * depend on nothing but their inputs, so a repeated run meets the entries of an earlier one
 * instead of adding more.
 */
#include "server/cloud_sync/preserved_artifacts.h"

#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "common/markdown_links.h"
#include "common/sha256.h"
#include "logging/logging.h"
#include "sharing/artifact_refs.h"
#include "server/artifact_links.h"
#include "server/cloud_sync/artifact_roots.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/conversation_artifacts.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_project_link.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

// What the message pass needs to know about one old id. `source` and `target` are set together
// once a file was copied; both stay empty for a workspace file that remains a reference, and then
// only its id changes.
struct Relocation {
  std::string new_id;
  std::optional<fs::path> source;
  std::optional<fs::path> target;
};

std::string text_or(const json& view, const char* name, std::string fallback) {
  const std::string* text = json_text_member(view, name);
  return text != nullptr ? *text : fallback;
}

// Only JSON integers count: 3 is read, while 3.0, "3" and null give none, so the caller's default
// applies.
template <class T>
std::optional<T> number_member(const json& view, const char* name) {
  auto it = view.find(name);
  if (it == view.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<T>();
}

// Artifact links of the old id pointed at the new one; angle brackets kept or added.
bool relink_artifact_ids(std::string& text, const std::string& old_id, const std::string& new_id) {
  const std::string encoded = encode_artifact_link_target(sharing::artifact_link_target(new_id));
  // Links are matched by the id parsed out of their destination, not by comparing text, so an id
  // that merely begins with the old one is left alone.
  auto relinked = replace_link_destinations(text, encoded, [&old_id](const MarkdownLinkTarget& link) {
    auto id = sharing::parse_artifact_link(link.destination);
    return id && *id == old_id;
  });
  if (!relinked) return false;
  text = std::move(*relinked);
  return true;
}

}  // namespace

std::string preserved_artifact_id(std::string_view old_conversation, std::string_view new_conversation,
                                  std::string_view old_id) {
  // The NUL between the parts keeps their borders in the hash: without it "ab" + "c" and "a" +
  // "bc" would give the same id.
  std::string bytes(old_conversation);
  bytes.push_back('\0');
  bytes.append(new_conversation);
  bytes.push_back('\0');
  bytes.append(old_id);
  const std::string digest = sha256_hex(bytes).substr(0, 32);
  // The legacy prefix survives the renaming: "legacy-artifact-7" becomes
  // "legacy-artifact-conflict-…", which still starts with "legacy-artifact-" if that copy is
  // itself preserved later.
  return (old_id.starts_with("legacy-artifact-") ? "legacy-artifact-conflict-" : "conflict-artifact-") +
         digest;
}

// Stops at the first error without undoing the copies and entries already made. Calling it again
// with the same two conversations derives the same ids, so it can go over the earlier work.
Status relocate_preserved_conversation_artifacts(file_store::FileStore& store, const UserScopePaths& paths,
                                                 std::string_view old_conversation,
                                                 std::string_view new_conversation) {
  const fs::path old_dir = store.root() / "conversations" / std::string(old_conversation);
  const fs::path new_dir = store.root() / "conversations" / std::string(new_conversation);
  auto views = file_store::list_latest_generated_files(store.root(), old_conversation);
  if (!views) return fail(views.error());
  std::map<std::string, Relocation> map;
  for (const auto& view : *views) {
    const std::string* old_id = json_text_member(view, "id");
    if (old_id == nullptr) continue;
    const std::string new_id = preserved_artifact_id(old_conversation, new_conversation, *old_id);
    const std::string stored = text_or(view, "storedPath", "");
    const std::string name = text_or(view, "fileName", "artifact");
    const std::string scope = text_or(view, "storageScope", "conversation");
    std::optional<file_store::FileStorageRoot> root;
    if (auto it = view.find("storageRoot"); it != view.end() && !it->is_null()) {
      auto read = decode<file_store::FileStorageRoot>(*it);
      if (!read) return fail(read.error());
      root = std::move(*read);
    }
    Relocation relocation{new_id, std::nullopt, std::nullopt};
    std::string new_scope = scope;
    std::string new_stored = stored;
    std::optional<file_store::FileStorageRoot> new_root = root;
    if (scope == "workspace") {
      // A workspace path means something only against its storage root; an entry without one has
      // no source here.
      const auto source = root ? canonical_file_inside_root(root->path, stored) : std::nullopt;
      // A folder per new id keeps two artifacts with the same file name apart once both move into
      // the conversation folder.
      const std::string relative =
          "artifacts/" + sanitize_name_segment(new_id, 80) + "/" + sanitize_name_segment(name, 80);
      auto target = projects::safe_join_cloud_path(new_dir, relative);
      if (!target) return fail(target.error());
      if (!source) {
        TLOG_WARN(
            kLogTarget,
            "[cloud-sync] deferred unavailable workspace artifact while preserving conflict: conversation={} "
            "file={}",
            old_conversation, *old_id);
        // With a root, the new entry keeps the workspace scope, path and root and points at the
        // same place as the old one. Without a root there is nothing to refer to: no entry is
        // added, and messages keep the old id because it never enters the map.
        if (!root) continue;
      } else {
        // The copy comes before the entry is added, so a failed copy leaves no entry naming a file
        // that is not there.
        if (auto copied = projects::replace_into_target_dir(*source, *target); !copied) return copied;
        relocation.source = source;
        relocation.target = *target;
        new_scope = "conversation";
        new_stored = relative;
        // The stored path is now relative to the copy's own folder, so the old workspace root must
        // not go along with it.
        new_root.reset();
      }
    } else {
      // Any scope other than "workspace" lands here, and the file keeps its relative path under
      // the new folder.
      const auto source = canonical_file_inside_root(old_dir, stored);
      auto target = projects::safe_join_cloud_path(new_dir, stored);
      if (!target) return fail(target.error());
      if (!source) {
        TLOG_WARN(
            kLogTarget,
            "[cloud-sync] skipped missing conversation artifact while preserving conflict: conversation={} "
            "file={}",
            old_conversation, *old_id);
        continue;
      }
      if (auto copied = projects::replace_into_target_dir(*source, *target); !copied) return copied;
      relocation.source = source;
      relocation.target = *target;
    }
    // An entry left by an earlier run is kept as it is, but the id still goes into the map below,
    // so messages not yet rewritten are.
    auto existing = file_store::find_generated_file_value(store.root(), new_id, new_conversation);
    if (!existing) return fail(existing.error());
    if (!*existing) {
      file_store::NewGeneratedFile file;
      file.file_id = new_id;
      file.conversation_id = std::string(new_conversation);
      if (const std::string* message = json_text_member(view, "messageId")) file.message_id = *message;
      file.file_name = name;
      file.stored_path = new_stored;
      file.file_type = text_or(view, "fileType", "file");
      file.file_size = number_member<std::uint64_t>(view, "fileSize").value_or(0);
      file.category = text_or(view, "category", "artifact");
      if (const std::string* description = json_text_member(view, "description"))
        file.description = *description;
      file.version = number_member<std::uint32_t>(view, "version").value_or(1);
      if (auto latest = view.find("isLatest"); latest != view.end() && latest->is_boolean())
        file.is_latest = latest->get<bool>();
      if (const std::string* superseded = json_text_member(view, "supersededBy"))
        file.superseded_by = *superseded;
      if (auto step = view.find("createdByStep"); step != view.end() && step->is_number_integer()) {
        const auto value = step->get<std::int64_t>();
        // Read wide and then checked: a step of 3000000000 is above the 32-bit maximum of
        // 2147483647 and leaves the field unset instead of wrapping to a negative number.
        if (value >= INT32_MIN && value <= INT32_MAX) file.created_by_step = static_cast<std::int32_t>(value);
      }
      if (const std::string* expires = json_text_member(view, "expiresAt")) file.expires_at = *expires;
      if (auto added = store.add_file_entry(file, new_scope, new_root); !added) return added;
    }
    map[*old_id] = std::move(relocation);
  }
  if (map.empty()) return {};
  auto roots = conversation_workspace_root(store, paths.data_home, old_conversation);
  if (!roots) return fail(roots.error());
  auto messages = file_store::load_conversation_messages(store.root(), new_conversation);
  if (!messages) return fail(messages.error());
  for (auto& message : *messages) {
    json& content = message.content;
    if (!content.is_object()) continue;
    bool changed = false;
    // Only ids found in this message's own `generatedFiles` are relinked in its text.
    std::vector<std::pair<std::string, std::string>> renamed;
    if (auto files = content.find("generatedFiles"); files != content.end() && files->is_array())
      for (auto& element : *files) {
        const std::string* id = json_text_member(element, "id");
        if (id == nullptr) continue;
        auto mapped = map.find(*id);
        if (mapped == map.end()) continue;
        // Must come before the assignment below: `id` points into the element, whose old string is
        // replaced there.
        renamed.emplace_back(*id, mapped->second.new_id);
        element["id"] = mapped->second.new_id;
        changed = true;
      }
    if (auto text = content.find("text"); text != content.end() && text->is_string())
      for (const auto& [old_id, new_id] : renamed)
        changed = relink_artifact_ids(text->get_ref<std::string&>(), old_id, new_id) || changed;
    // Paths, unlike ids, are checked for every copied file in every message, listed there or not.
    // The rewrite stands left of `||` so that it still runs when `changed` is already true.
    for (const auto& [old_id, relocation] : map)
      if (relocation.source && relocation.target &&
          file_store::changed_path(relocation.target->string(), relocation.source->string()))
        changed = rewrite_message_artifact_links(content, *relocation.source, *relocation.target, *roots) ||
                  changed;
    if (!changed) continue;
    if (auto updated = store.update_message(message.id, new_conversation, to_json_text(content)); !updated)
      return updated;
  }
  // Runs after all message updates have succeeded, and also covers workspace files that stayed
  // references.
  for (const auto& [old_id, relocation] : map)
    if (auto recorded = record_conversation_artifacts(store, new_conversation, relocation.new_id, true);
        !recorded)
      return recorded;
  return {};
}

}  // namespace tarvo::server::cloud_sync
