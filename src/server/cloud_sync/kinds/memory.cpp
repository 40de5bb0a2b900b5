// Memories: the files of the shared cognitive folder and of each project's memory folder; a change to a
// project's memory rebuilds that project's MEMORY.md.
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"

namespace tarvo::server::cloud_sync {

namespace {

Status apply_memory(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                    std::string_view content) {
  auto written = write_item_file(paths, item, content);
  if (!written) return fail(written.error());
  return refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
}

Status install_memory_file(storage::file_store::FileStore&, const UserScopePaths& paths,
                           const RemoteItem& item, const std::filesystem::path& file) {
  auto placed = place_downloaded_file(paths, item, file);
  if (!placed) return fail(placed.error());
  return refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
}

Status remove_memory(storage::file_store::FileStore&, const UserScopePaths& paths, const LocalSyncItem&,
                     const std::string& key, bool) {
  auto place = projects::cloud_memory_item_path({paths.data_home, paths.user_root}, key);
  if (!place) return fail(place.error());
  auto target = projects::safe_join_cloud_path(place->base, place->relative);
  if (!target) return fail(target.error());
  if (auto removed = remove_file_if_exists(*target); !removed) return removed;
  return refresh_project_memory_index(paths, key);
}

// A legacy memory item's cloud item that lacks its bucket or its legacy hash.
bool memory_relationship_outdated(const LocalSyncItem& local, const RemoteItem& remote) {
  if (!local.legacy_memory_bucket || is_conflict_or_restore_copy(remote)) return false;
  if (!is_legacy_memory_project_item(remote, *local.legacy_memory_bucket)) return true;
  if (!local.legacy_content_sha256) return false;
  return remote.legacy_content_sha256.value_or("") != *local.legacy_content_sha256;
}

}  // namespace

const SyncItemKind& memory_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "memory";
    k.merge_limit = 16u << 20;
    k.conflict_copy_folders = {".cloud-conflicts/", "project/.cloud-conflicts/",
                               "cognitive/.cloud-conflicts/"};
    k.restore_copy_folders = {".cloud-restored/", "project/.cloud-restored/", "cognitive/.cloud-restored/"};
    k.file_target = projects::memory_file_target;
    k.settle_time = std::chrono::seconds(300);
    k.apply = apply_memory;
    k.install_file = install_memory_file;
    k.remove_local = remove_memory;
    k.relationship_outdated = memory_relationship_outdated;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync
