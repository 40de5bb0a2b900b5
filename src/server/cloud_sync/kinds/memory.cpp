// Memories: the files of the shared cognitive folder and of each project's memory folder; a change to a
// project's memory rebuilds that project's MEMORY.md.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/local_scan_stage.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_projects.h"
#include "server/projects/memory_sync.h"
#include "server/projects/project_bindings.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

namespace fs = std::filesystem;

// Collects memory files as sync items and writes, installs or removes them when the cloud says so.
// Collecting walks the project folders, the parked and copied ones, then the shared cognitive
// folder, all appending to one item list; copies of shared memories are renamed to the cloud's
// keys afterwards, before any late filtering. Apply, install and remove each change a file first
// and refresh the project's index second, so the index is built from what is on disk.
constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

// Looks at the entry itself without following a link, so a dangling link still counts as present;
// a path that cannot be examined counts as absent.
bool inspectable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Finds the cloud bucket for each project folder, trying the bindings and the default folder, then
// the saved mappings, then a name derived from the folder. A failure to read bindings or mappings
// ends the scan rather than letting folders fall through to derived names.
Status scan_project_memories(const LocalItemsPassInput& input, LocalScan& scan) {
  const fs::path memories = input.user_root / "project_memories";
  auto bindings = projects::load_project_bindings(input.user_root);
  if (!bindings) return fail(bindings.error());
  auto mappings = projects::read_memory_project_mappings(input.user_root);
  if (!mappings) return fail(mappings.error());
  // Maps a folder name under project_memories, which is the project's memory key, to its cloud
  // bucket.
  std::map<std::string, std::string> buckets;
  for (const auto& key : collect_binding_memory_keys(*bindings))
    if (auto project = projects::bound_project_for_memory_key(*bindings, key)) buckets[key] = *project;
  // Set after the bindings, so the default folder stays "default" even if a binding comes to the
  // same key.
  buckets[runtime::memory::project_memory_key(default_folder_of(input.data_home))] = "default";
  bool mappings_changed = false;
  auto entries = list_folder(memories);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    // Names starting with a dot are not projects: ".cloud-unlinked", ".cloud-conflicts" and
    // ".cloud-restored" lie in this same folder and are handled further down. Links are passed
    // over too.
    if (!entry.is_directory || entry.is_link || entry.name.starts_with(".")) continue;
    std::string bucket;
    if (auto it = buckets.find(entry.name); it != buckets.end()) {
      bucket = it->second;
    } else if (auto mapped = mappings->buckets.find(entry.name); mapped != mappings->buckets.end()) {
      bucket = mapped->second;
    } else {
      // A folder seen for the first time without a binding. The name is put in the mappings so
      // that later scans, and the unlinked lookup below, find the same bucket.
      bucket = legacy_memory_bucket_name(entry.name);
      mappings->buckets[entry.name] = bucket;
      mappings_changed = true;
    }
    if (auto synced =
            projects::sync_project_memories(entry.path, bucket, entry.name, scan.items, input.key_filter);
        !synced)
      return synced;
  }
  const fs::path unlinked = memories / ".cloud-unlinked";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(unlinked, ec))) {
    auto parked = list_folder(unlinked);
    if (!parked) return fail(parked.error());
    const projects::ProjectRoots roots{input.data_home, input.user_root};
    for (const auto& entry : *parked) {
      // Here the folder name is itself the project id, so it must be a plain one. A project that
      // is bound again is left to its own folder in the loop above; taking both would offer two
      // sources for one bucket.
      if (!entry.is_directory || entry.is_link || !plain_project_id(entry.name) ||
          bindings_contain_project(*bindings, entry.name))
        continue;
      const auto older = projects::unlinked_memory_bucket(roots, *bindings, *mappings, entry.name);
      if (auto synced =
              projects::sync_project_memories(entry.path, entry.name, older, scan.items, input.key_filter);
          !synced)
        return synced;
    }
  }
  // Copies of project memories are keyed with "project/" in front, for example
  // "project/.cloud-conflicts/<id>/...", and keep that form; the later renaming touches keys under
  // "cognitive/".
  for (std::string_view copies : {".cloud-conflicts", ".cloud-restored"})
    if (auto collected =
            collect_folder_file_items(memory_kind().category, "project/" + std::string(copies) + "/",
                                      memories / std::string(copies), scan.items, input.key_filter);
        !collected)
      return collected;
  // A failed write is logged and the scan goes on, because the derived names can be worked out
  // again from the folder names next time.
  if (mappings_changed)
    if (auto written = projects::write_memory_project_mappings(input.user_root, *mappings); !written)
      TLOG_WARN(kLogTarget,
                "[cloud-sync] failed to persist compatibility memory mappings; continuing with deterministic "
                "in-memory mappings: error={}",
                written.error().full_text());
  return {};
}

// A memory file's front matter "name"; the index file and a file without one go by their file name.
std::string memory_display_name(const fs::path& file, const std::string& file_name) {
  if (file_name == "MEMORY.md") return file_name;
  auto text = projects::read_project_memory_file(file);
  // Any file that cannot be read, or is not valid UTF-8, still gets a name: the display name falls
  // back and never fails the caller.
  if (!text || !unicode::is_valid_utf8(*text)) return file_name;
  if (auto name = front_matter_name(*text)) return *name;
  return file_name;
}

// A copy the cloud kept of a shared memory lies in the folder's ".cloud-conflicts/<id>/" (or
// ".cloud-restored/<id>/"), and the cloud names it by the copy folder first: ".cloud-conflicts/<id>/cognitive/notes.md". Scanned under any
// other key, the copy would be a new item here and the cloud's one a deletion, and a copy deleted on
// another device would be uploaded again.
void name_copies_as_the_cloud(std::vector<LocalSyncItem>& items, std::size_t first) {
  // The index lets the caller limit the renaming to items it has just added; those before it may
  // belong to other kinds.
  constexpr std::string_view folder = "cognitive/";
  for (std::size_t i = first; i < items.size(); ++i) {
    LocalSyncItem& item = items[i];
    // A shortened key may have lost part of its path, so the tests below run on the full key,
    // which is kept beside it when shortening changed it.
    const std::string full = item.original_logical_key.value_or(item.logical_key);
    if (!full.starts_with(folder)) continue;
    const std::string_view rest = std::string_view(full).substr(folder.size());
    for (std::string_view copies : {std::string_view(".cloud-conflicts/"), std::string_view(".cloud-restored/")}) {
      if (!rest.starts_with(copies)) continue;
      const std::string_view after = rest.substr(copies.size());
      const std::size_t slash = after.find('/');
      // Needs a copy id and something after it. "cognitive/.cloud-conflicts/notes.md" has no slash
      // after the folder, so it keeps its key, as does one with an empty id or nothing behind the
      // id.
      if (slash == std::string_view::npos || slash == 0 || slash + 1 == after.size()) continue;
      // With "cognitive/.cloud-conflicts/ab12/notes/a.md", after is "ab12/notes/a.md" and slash is
      // 4, which gives ".cloud-conflicts/ab12/cognitive/notes/a.md".
      const std::string renamed = std::string(copies) + std::string(after.substr(0, slash + 1)) +
                                  std::string(folder) + std::string(after.substr(slash + 1));
      item.logical_key = shorten_with_hash(renamed);
      // Cleared first because it would still hold the old path; it is set again if the new key had
      // to be shortened, so its presence means logical_key is not the full key.
      item.original_logical_key.reset();
      if (item.logical_key != renamed) item.original_logical_key = renamed;
    }
  }
}

Status collect_memories(storage::file_store::FileStore&, const LocalItemsPassInput& input, LocalScan& scan) {
  // Remembers where this kind's items begin, so that the renaming and the erasing below leave
  // earlier items alone.
  const std::size_t first = scan.items.size();
  // A look at chosen keys that names a copy by the cloud's key finds it only once renamed: the folders are
  // then read whole and the choice is made after.
  const std::string copy_key_start = state_key(memory_kind().category, ".cloud-");
  const bool copies_asked =
      input.key_filter && std::any_of(input.key_filter->begin(), input.key_filter->end(),
                                      [&](const std::string& key) { return key.starts_with(copy_key_start); });
  // A separate input, since the caller's filter is still needed for the choice at the end. Without
  // a request for copies it is the same filter, and the folders are read narrowly.
  LocalItemsPassInput widened = input;
  if (copies_asked) widened.key_filter.reset();
  if (inspectable(input.user_root / "project_memories"))
    if (auto s = scan_project_memories(widened, scan); !s) return fail(s.error());
  if (auto s = collect_folder_file_items(memory_kind().category, "cognitive/",
                                         projects::shared_cognitive_dir(input.user_root), scan.items,
                                         widened.key_filter);
      !s)
    return fail(s.error());
  // Must come before the erase: until then a shared copy still has its "cognitive/" key, and the
  // filter that asked for it by ".cloud-" would drop it.
  name_copies_as_the_cloud(scan.items, first);
  // Applies the filter that was lifted for the folder reads. When it was not lifted, the
  // collectors have been given it already and nothing is left to remove.
  if (copies_asked)
    scan.items.erase(std::remove_if(scan.items.begin() + static_cast<std::ptrdiff_t>(first), scan.items.end(),
                                    [&](const LocalSyncItem& item) {
                                      return !key_filter_allows(input.key_filter, item.category, item.logical_key);
                                    }),
                     scan.items.end());
  return {};
}

// The index is refreshed for the item's copy target, since a copy may be written to another place
// than the item's own key names.
Status apply_memory(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                    std::string_view content) {
  auto written = write_item_file(paths, item, content);
  if (!written) return fail(written.error());
  return refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
}

// The same two steps as apply_memory(), for content that arrives as a downloaded file instead of
// text.
Status install_memory_file(storage::file_store::FileStore&, const UserScopePaths& paths,
                           const RemoteItem& item, const std::filesystem::path& file) {
  auto placed = place_downloaded_file(paths, item, file);
  if (!placed) return fail(placed.error());
  return refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
}

// Works from the key it is given and not from the item. The path is joined through
// safe_join_cloud_path(), and a key it refuses ends the removal before any file is touched.
Status remove_memory(storage::file_store::FileStore&, const UserScopePaths& paths, const LocalSyncItem&,
                     const std::string& key, bool) {
  auto place = projects::cloud_memory_item_path({paths.data_home, paths.user_root}, key);
  if (!place) return fail(place.error());
  auto target = projects::safe_join_cloud_path(place->base, place->relative);
  if (!target) return fail(target.error());
  // A file that is already gone is no error, so a repeated removal still reaches the index
  // refresh.
  if (auto removed = remove_file_if_exists(*target); !removed) return removed;
  return refresh_project_memory_index(paths, key);
}

// A legacy memory item's cloud item that lacks its bucket or its legacy hash.
bool memory_relationship_outdated(const LocalSyncItem& local, const RemoteItem& remote) {
  // Applies to local items that carry a legacy bucket; conflict and restore copies are never
  // reported as outdated.
  if (!local.legacy_memory_bucket || is_conflict_or_restore_copy(remote)) return false;
  if (!is_legacy_memory_project_item(remote, *local.legacy_memory_bucket)) return true;
  if (!local.legacy_content_sha256) return false;
  // A remote item without a hash compares as empty text, so it is outdated whenever the local hash
  // is not empty.
  return remote.legacy_content_sha256.value_or("") != *local.legacy_content_sha256;
}

}  // namespace

// Built once on first use and kept for the program's life, so references to it stay valid.
const SyncItemKind& memory_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "memory";
    k.label = "记忆";
    k.label_position = 3;
    k.merge_limit = 16u << 20;
    // Three forms of the same folder: the first is what name_copies_as_the_cloud() produces, the
    // second what the project scan produces, and the third the key of a shared copy before it is
    // renamed. The restore folders follow the same pattern.
    k.conflict_copy_folders = {".cloud-conflicts/", "project/.cloud-conflicts/",
                               "cognitive/.cloud-conflicts/"};
    k.restore_copy_folders = {".cloud-restored/", "project/.cloud-restored/", "cognitive/.cloud-restored/"};
    k.file_target = projects::memory_file_target;
    k.settle_time = std::chrono::seconds(300);
    k.apply = apply_memory;
    k.install_file = install_memory_file;
    k.remove_local = remove_memory;
    k.relationship_outdated = memory_relationship_outdated;
    k.collect_local = collect_memories;
    k.file_display_name = memory_display_name;
    k.local_scan_position = 4;
    k.inventory_on_change = true;
    k.project_memory = true;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
