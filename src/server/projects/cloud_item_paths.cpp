/*
 * Maps a cloud item's logical key to the local path the item is applied to. file_item_target looks
 * up the item's category and calls that kind's target function; the artifact, skill and memory
 * ones here each pick a root folder and a relative path, and hand both to safe_join_cloud_path,
 * which checks the components and refuses symbolic links. Keys of older conflict and restore
 * copies are rewritten into a copy-folder form on the way. No state is kept between calls, but
 * results depend on what is on disk at that moment. changed_line_hunk stands apart and compares
 * lines of text.
 */
#include "server/projects/cloud_item_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/projects/memory_entry_file.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kItemIdPrefix = "csitem_";
constexpr std::size_t kItemIdTailBytes = 24;
constexpr std::string_view kProjectV2 = "project-v2/";
// A clean entry name is at most 180 + 3 = 183 bytes with its ".md", a hashed one 160 + 1 + 16 + 3
// = 180, so both stay below the 255 bytes that common file systems allow for one name.
constexpr std::size_t kCleanEntryBytes = 180;
constexpr std::size_t kHashedEntryChars = 160;
constexpr std::size_t kPackagePieceChars = 120;

// Written without a trailing slash: skill_copy_relative_path tests for the '/' itself, so that a
// name which merely begins like one of these is not taken for the folder.
constexpr std::array<std::string_view, 6> kCopyFolders = {".cloud-conflicts",
                                                          ".cloud-restored",
                                                          ".cloud-legacy-conflicts",
                                                          ".cloud-legacy-restored",
                                                          ".cloud-legacy-package-conflicts",
                                                          ".cloud-legacy-package-restored"};

bool is_id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool is_ascii_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// One to 128 characters with neither '.' nor a separator among them, so a project id that passes
// here cannot be ".." or span two folders.
bool is_valid_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_id_byte);
}

std::string source_key(const server::cloud_sync::RemoteItem& item) {
  return item.original_logical_key.value_or(item.logical_key);
}

// The last `marker` in `key` with an item id after it: (text before, item id).
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_marker(std::string_view key,
                                                                                  std::string_view marker) {
  // The last marker counts because the original name may contain the same text:
  // "a-conflict-b-conflict-<id>" splits into "a-conflict-b" and the id. The second part is
  // whatever follows the marker, so callers must test it with is_cloud_item_id.
  const std::size_t at = key.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, at), key.substr(at + marker.size())};
}

Error os_failure(int code) { return platform::os_error(code); }

// Utf-8 scalar values of a text, as views of their bytes: the cloud counts a name's length in characters,
// not in bytes.
std::vector<std::string_view> scalars(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The length is read from the lead byte alone and the following bytes are not checked: a lead
    // of 0xE4 takes three bytes.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text yields a shorter last view instead of reading past
    // it.
    len = std::min(len, text.size() - pos);
    out.push_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

// Maps an entry's cloud file name to a local ASCII one. "plan_a.md" is kept as it is, while "my
// notes.md" becomes "my-notes-<16 hex digits>.md", the hash telling apart names that sanitise to
// the same text, such as "my notes.md" and "my.notes.md".
std::string entry_file_name(std::string_view file_name) {
  const std::string_view stem =
      file_name.ends_with(".md") ? file_name.substr(0, file_name.size() - 3) : file_name;
  std::string sanitized;
  std::vector<std::string_view> kept;
  for (std::string_view ch : scalars(stem)) {
    if (ch.size() == 1 && is_ascii_word_char(ch[0])) {
      sanitized += ch;
    } else {
      // One dash per character, not per byte: a three-byte character adds one '-'.
      sanitized += '-';
    }
  }
  // A dash in the stem is replaced by a dash and so still compares equal. A name without ".md" is
  // not clean even if its characters are, and gets the hash.
  const bool clean = sanitized == stem && stem.size() <= kCleanEntryBytes && file_name.ends_with(".md");
  // The sanitised text is ASCII, so characters and bytes agree from here on.
  std::string taken = sanitized.substr(0, clean ? kCleanEntryBytes : kHashedEntryChars);
  // Outer dashes are trimmed after the cut, so a dash left at the cut goes too. A stem made up of
  // replaced characters alone ends up empty here and is named "memory-<hash>.md".
  const std::size_t first = taken.find_first_not_of('-');
  taken = first == std::string::npos ? std::string()
                                     : taken.substr(first, taken.find_last_not_of('-') - first + 1);
  // The hash covers the whole name as received, extension included, so "a b" and "a b.md" get
  // different local names.
  const std::string hash = sha256_hex(file_name).substr(0, 16);
  if (taken.empty()) return "memory-" + hash + ".md";
  if (clean) return taken + ".md";
  return taken + "-" + hash + ".md";
}

}  // namespace

// Exactly 7 + 24 = 31 characters. The tail admits no '/' or '.', which lets the callers use an
// accepted id as a single folder name.
bool is_cloud_item_id(std::string_view text) {
  if (text.size() != kItemIdPrefix.size() + kItemIdTailBytes || !text.starts_with(kItemIdPrefix))
    return false;
  const std::string_view tail = text.substr(kItemIdPrefix.size());
  return std::all_of(tail.begin(), tail.end(), is_id_byte);
}

bool is_top_level_item(const server::cloud_sync::RemoteItem& item) {
  return item.logical_key.find('/') == std::string::npos;
}

// Matches "<folder prefix><item id>/<something>" against the kind's folders, conflict ones first.
// An unknown category gives none.
std::optional<std::string> infer_copy_kind_from_key(std::string_view category, std::string_view key) {
  const cloud_sync::SyncItemKind* kind = cloud_sync::find_sync_item_kind(category);
  if (kind == nullptr) return std::nullopt;
  const std::pair<std::string_view, const std::vector<std::string_view>*> folders[] = {
      {"conflict", &kind->conflict_copy_folders}, {"restore", &kind->restore_copy_folders}};
  for (const auto& row : folders) {
    for (std::string_view prefix : *row.second) {
      if (!key.starts_with(prefix)) continue;
      // The id must begin right where the prefix stops, so a folder in the kind table matches only
      // if it is written with its trailing slash.
      const std::string_view rest = key.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      // A key that ends with the id or with the slash after it names no item inside the copy
      // folder, and the search goes on.
      if (slash == std::string_view::npos || slash + 1 >= rest.size()) continue;
      if (is_cloud_item_id(rest.substr(0, slash))) return std::string(row.first);
    }
  }
  return std::nullopt;
}

// A recorded original key wins, and an item that is not a copy keeps its own key. Otherwise
// "project-v2/p1/a.md-conflict-<id>" becomes ".cloud-conflicts/<id>/project-v2/p1/a.md", the form
// split_project_memory_copy_key takes apart.
std::string copy_target_for_kind(const server::cloud_sync::RemoteItem& item) {
  if (item.original_logical_key || !cloud_sync::is_conflict_or_restore_copy(item))
    return source_key(item);
  const bool restore = cloud_sync::effective_copy_kind(item) == "restore";
  const std::string_view folder = restore ? ".cloud-restored" : ".cloud-conflicts";
  const std::array<std::string_view, 2> markers =
      restore ? std::array<std::string_view, 2>{"-restored-", "@restored:"}
              : std::array<std::string_view, 2>{"-conflict-", "@conflict:"};
  for (std::string_view marker : markers) {
    auto split = split_at_last_marker(item.logical_key, marker);
    // A marker that is absent, or is not followed by a valid id, leads on to the second spelling
    // rather than to an error.
    if (!split) continue;
    const auto [before, id] = *split;
    if (before.size() > 10 && before.starts_with(kProjectV2) && is_cloud_item_id(id))
      return std::string(folder) + "/" + std::string(id) + "/" + std::string(before);
  }
  // Reached also by copies whose key is already in a copy folder, which need no rewriting.
  return item.logical_key;
}

// Gives the path below the skills folder. A copy already under one of kCopyFolders keeps its key;
// a marker key is rebuilt as a package path or a nested file path, and fails when the marker or a
// valid id is missing, as there would be no folder to keep the copy apart in.
Result<std::string> skill_copy_relative_path(const server::cloud_sync::RemoteItem& item) {
  const std::string key = source_key(item);
  if (!cloud_sync::is_conflict_or_restore_copy(item)) return key;
  for (std::string_view folder : kCopyFolders) {
    if (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/') return key;
  }
  const bool restore = cloud_sync::effective_copy_kind(item) == "restore";
  if (is_top_level_item(item)) {
    const std::string_view marker = restore ? "-restored-" : "-conflict-";
    const std::string_view folder =
        restore ? ".cloud-legacy-package-restored" : ".cloud-legacy-package-conflicts";
    auto split = split_at_last_marker(item.logical_key, marker);
    if (!split) return fail("云端技能包副本缺少受管路径");
    if (split->first.empty() || !is_cloud_item_id(split->second)) return fail("云端技能包副本路径无效");
    // The whole key is encoded, marker and id included, so different keys cannot share an archive
    // path. The URL-safe alphabet has no '/', so the only separators in the result are those added
    // below.
    const std::string encoded =
        base64_encode(item.logical_key, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    std::string pieces;
    // Splits the text into folder names of at most 120 characters, since one long component could
    // exceed the file system's name limit. A 150-byte key encodes to 200 characters and gives
    // pieces of 120 and 80.
    for (std::size_t at = 0; at < encoded.size(); at += kPackagePieceChars) {
      if (at > 0) pieces += '/';
      pieces += encoded.substr(at, kPackagePieceChars);
    }
    return std::string(folder) + "/" + std::string(split->second) + "/" + pieces + "/archive.zip";
  }
  const std::string_view marker = restore ? "@restored:" : "@conflict:";
  const std::string_view folder = restore ? ".cloud-legacy-restored" : ".cloud-legacy-conflicts";
  // Unlike the package branch, this one splits the source key, so a recorded original key must
  // carry the marker itself.
  auto split = split_at_last_marker(key, marker);
  if (!split) return fail("云端技能副本缺少受管路径");
  if (split->first.empty() || !is_cloud_item_id(split->second)) return fail("云端技能副本路径无效");
  return std::string(folder) + "/" + std::string(split->second) + "/" + std::string(split->first);
}

// Splits ".cloud-conflicts/<id>/project-v2/p1/a.md" into folder, id and "project-v2/p1/a.md".
// Other memory copies give none and are left to the later branches of cloud_memory_item_path.
std::optional<ProjectMemoryCopyKey> split_project_memory_copy_key(std::string_view key) {
  for (std::string_view folder :
       {std::string_view(".cloud-conflicts"), std::string_view(".cloud-restored")}) {
    if (!key.starts_with(folder) || key.size() <= folder.size() || key[folder.size()] != '/') continue;
    const std::string_view after = key.substr(folder.size() + 1);
    const std::size_t slash = after.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const std::string_view rest = after.substr(slash + 1);
    if (rest.size() < kProjectV2.size() || !rest.starts_with(kProjectV2)) return std::nullopt;
    // The id and rest are views into `key`, whose text must outlive the result; the folder points
    // at a literal.
    return ProjectMemoryCopyKey{folder, after.substr(0, slash), rest};
  }
  return std::nullopt;
}

// "project-v2/p1/plan.md" gives the memory folder of project p1 as base and "entries/plan.md" as
// relative path. Exactly one file name may follow the project id.
Result<MemoryItemPath> project_memory_entry_path(const ProjectRoots& context, std::string_view key) {
  if (key.size() < kProjectV2.size() || !key.starts_with(kProjectV2)) return fail("云端项目记忆路径前缀无效");
  const std::string_view rest = key.substr(kProjectV2.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("云端项目记忆路径缺少项目标识");
  const std::string_view project_id = rest.substr(0, slash);
  const std::string_view file_name = rest.substr(slash + 1);
  // Checked before the project is looked up, so a malformed id does not reach
  // resolve_project_memory_location.
  if (!is_valid_identifier(project_id) || file_name.empty() ||
      file_name.find_first_of("/\\") != std::string_view::npos)
    return fail("云端项目记忆路径不安全");
  auto location = resolve_project_memory_location(context, project_id);
  if (!location) return fail(location.error());
  return MemoryItemPath{location->memory_dir, "entries/" + entry_file_name(file_name)};
}

fs::path shared_cognitive_dir(const fs::path& user_root) { return user_root / "shared" / "cognitive"; }

// Chooses base folder and relative path by key prefix. The prefix itself is dropped:
// "cognitive/x.md" becomes "x.md" under the shared cognitive folder. A bare "project/" leaves an
// empty relative path, which safe_join_cloud_path refuses.
Result<MemoryItemPath> cloud_memory_item_path(const ProjectRoots& context, std::string_view key) {
  if (auto copy = split_project_memory_copy_key(key)) {
    auto inner = project_memory_entry_path(context, copy->rest);
    if (!inner) return fail(inner.error());
    // The copy folder sits next to "entries" in the same memory folder, as in
    // ".cloud-restored/<id>/entries/plan.md", so entry_file_with_id does not come across copies
    // when it lists "entries".
    return MemoryItemPath{inner->base,
                          std::string(copy->folder) + "/" + std::string(copy->id) + "/" + inner->relative};
  }
  if (key.size() > 10 && key.starts_with(kProjectV2)) return project_memory_entry_path(context, key);
  if (key.starts_with("project/"))
    return MemoryItemPath{context.user_root / "project_memories", std::string(key.substr(8))};
  if (key.starts_with("cognitive/"))
    return MemoryItemPath{shared_cognitive_dir(context.user_root), std::string(key.substr(10))};
  // Copies of the two older key families keep folder and id but lose the inner prefix:
  // ".cloud-conflicts/<id>/project/n.md" becomes ".cloud-conflicts/<id>/n.md" under
  // project_memories.
  for (std::string_view prefix :
       {std::string_view(".cloud-conflicts/"), std::string_view(".cloud-restored/")}) {
    if (!key.starts_with(prefix)) continue;
    const std::string_view after = key.substr(prefix.size());
    const std::size_t slash = after.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view id = after.substr(0, slash);
    const std::string_view tail = after.substr(slash + 1);
    const std::string head = std::string(prefix) + std::string(id) + "/";
    if (tail.starts_with("project/"))
      return MemoryItemPath{context.user_root / "project_memories", head + std::string(tail.substr(8))};
    if (tail.starts_with("cognitive/"))
      return MemoryItemPath{shared_cognitive_dir(context.user_root), head + std::string(tail.substr(10))};
  }
  return fail("云端记忆路径前缀无效");
}

// Judges the text first and touches the disk afterwards. The returned path need not exist.
Result<fs::path> safe_join_cloud_path(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return fail("云端相对路径不可为空");
  if (relative.front() == '/' || relative.front() == '\\') return fail("云端相对路径不安全");
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Both slash kinds separate, and empty and inner "." parts are dropped: "a//b/./c" gives a, b,
  // c. After the last part `pos` becomes size + 1, which ends the loop.
  while (pos <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(pos, end - pos);
    // A "." is kept only in front, where it fails below like every other non-plain name.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  if (parts.empty()) return fail("云端相对路径不安全");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool drive = part.size() >= 2 && part[1] == ':' &&
                       ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    // ".." is refused anywhere, not resolved, so "a/../b" fails although it would stay below the
    // root. A drive prefix matters in the first part alone.
    if (part == "." || part == ".." || (i == 0 && drive)) return fail("云端相对路径不安全");
  }
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and hide it. A root that does not
  // exist yet is accepted.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(os_failure(errno));
  } else if (S_ISLNK(st.st_mode)) {
    return fail("云同步根目录不能是符号链接");
  }
  fs::path joined = root;
  for (std::string_view part : parts) {
    // Each prefix is tested in turn because lstat follows links in all but the last component;
    // testing just the full path would miss a linked folder in the middle.
    joined /= std::string(part);
    if (::lstat(joined.c_str(), &st) != 0) {
      // A part that is missing, or lies below a plain file, cannot be a link and is passed over.
      // Other errors, such as denied access, fail the join, as the part could not be examined.
      if (errno != ENOENT && errno != ENOTDIR) return fail(os_failure(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail("云端相对路径包含符号链接");
  }
  return joined;
}

namespace {

// The file under <memory dir>/entries whose front matter carries the id a "project-v2/<project>/<id>.md" key
// names, as a path relative to the memory folder; none when `target` already is it or no entry has it.
std::optional<std::string> entry_file_with_id(const fs::path& memory_dir, std::string_view key,
                                              const fs::path& target) {
  const std::string_view file_name = key.substr(key.rfind('/') + 1);
  if (!file_name.ends_with(".md")) return std::nullopt;
  const std::string_view id = file_name.substr(0, file_name.size() - 3);
  if (!runtime::memory::is_valid_memory_id(id)) return std::nullopt;
  // A file whose header cannot be read, or that has none, counts as not holding the id, so one
  // broken entry does not stop the search.
  auto holds_id = [&](const fs::path& path) {
    auto header = read_project_memory_header(path);
    return header && *header && (*header)->id == id;
  };
  std::error_code ec;
  // The usual case, settled without listing the folder.
  if (fs::exists(target, ec) && holds_id(target)) return std::nullopt;
  const fs::path entries = memory_dir / "entries";
  if (!fs::is_directory(entries, ec)) return std::nullopt;
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(entries, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a linked entry is skipped here. An error on one
    // entry does not end the loop, because increment sets `ec` anew before it is tested.
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status) || it->path().extension() != ".md") continue;
    candidates.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable when two files carry the
  // same id: of "a.md" and "b.md" the first is taken.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    const std::string name = candidate.filename().string();
    if (!unicode::is_valid_utf8(name) || !holds_id(candidate)) continue;
    return "entries/" + name;
  }
  return std::nullopt;
}

std::string structured_file_error(std::string_view category) {
  return "结构化云同步内容不能作为文件应用：" + std::string(category);
}

}  // namespace

Result<fs::path> artifact_file_target(const ProjectRoots& context, const server::cloud_sync::RemoteItem& item) {
  return safe_join_cloud_path(context.user_root / "downloads", source_key(item));
}

// Copies are handled first because a copy of a whole package does have a file, its archive.zip,
// while a top-level item that is not a copy falls through to the error at the end.
Result<fs::path> skill_file_target(const ProjectRoots& context, const server::cloud_sync::RemoteItem& item) {
  const fs::path skills = context.user_root / "skills";
  if (cloud_sync::is_conflict_or_restore_copy(item)) {
    auto relative = skill_copy_relative_path(item);
    if (!relative) return fail(relative.error());
    return safe_join_cloud_path(skills, *relative);
  }
  if (!is_top_level_item(item)) return safe_join_cloud_path(skills, source_key(item));
  return fail(structured_file_error(item.category));
}

// Normalises the key, maps it to base and relative path, and joins them. Only a direct project
// entry goes on to the lookup by id; a copy's key starts with its copy folder and keeps the
// computed path.
Result<fs::path> memory_file_target(const ProjectRoots& context, const server::cloud_sync::RemoteItem& item) {
  const std::string key = copy_target_for_kind(item);
  auto path = cloud_memory_item_path(context, key);
  if (!path) return fail(path.error());
  auto joined = safe_join_cloud_path(path->base, path->relative);
  if (!joined || !key.starts_with(kProjectV2)) return joined;
  // A project memory entry keeps the file name it was made under: the one holding the key's id is the
  // item itself, wherever the key's own file name would put it.
  if (auto same = entry_file_with_id(path->base, key, *joined))
    return safe_join_cloud_path(path->base, *same);
  return joined;
}

// An unknown category and a known one without a target function fail with the same message.
Result<fs::path> file_item_target(const ProjectRoots& context, const server::cloud_sync::RemoteItem& item) {
  const cloud_sync::SyncItemKind* kind = cloud_sync::find_sync_item_kind(item.category);
  if (kind != nullptr && kind->file_target != nullptr) return kind->file_target(context, item);
  return fail(structured_file_error(item.category));
}

std::set<std::string> collect_malformed_skill_copy_keys(
    const ProjectRoots& context, const std::map<std::string, server::cloud_sync::RemoteItem>& items) {
  std::set<std::string> malformed;
  for (const auto& [key, item] : items) {
    const cloud_sync::SyncItemKind* kind = cloud_sync::find_sync_item_kind(item.category);
    if (kind == nullptr || !kind->copies_need_place || !cloud_sync::is_conflict_or_restore_copy(item)) continue;
    // Computed just to see whether it fails. The join inspects the disk, so a symbolic link or an
    // unreadable folder on the way also puts a key in the set.
    auto target = file_item_target(context, item);
    if (target) continue;
    TLOG_WARN("cloud_sync",
              "[cloud-sync] skipped malformed managed skill copy: item_id={}, logical_key={}, error={}",
              item.id, item.logical_key, target.error().full_text());
    malformed.insert(key);
  }
  return malformed;
}

// Finds the one range of `base` that differs: lines [prefix, base_end) are to be replaced by
// `replacement`. For base a,b,c and other a,x,y,c the prefix is 1, base_end is 2 and the
// replacement is x,y. Equal inputs give an empty range at the end and no replacement.
LineHunk changed_line_hunk(const std::vector<std::string>& base, const std::vector<std::string>& other) {
  const std::size_t shorter = std::min(base.size(), other.size());
  std::size_t prefix = 0;
  while (prefix < shorter && base[prefix] == other[prefix]) ++prefix;
  std::size_t suffix = 0;
  if (prefix < base.size()) {
    while (suffix < base.size() - prefix && suffix < other.size() - prefix &&
           base[base.size() - 1 - suffix] == other[other.size() - 1 - suffix])
      ++suffix;
  }
  LineHunk hunk;
  hunk.prefix = prefix;
  hunk.base_end = base.size() - suffix;
  hunk.replacement.assign(other.begin() + static_cast<std::ptrdiff_t>(prefix),
                          other.end() - static_cast<std::ptrdiff_t>(suffix));
  return hunk;
}

}  // namespace tarvo::server::projects
