// Artifacts: the files of the downloads folder and the latest generated files of every conversation; a
// downloaded artifact is linked into its conversation again, and a generated file is deleted only once no
// conversation points at it.
#include "server/artifact_links.h"
#include "server/cloud_sync/artifact_linking.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync {

namespace {

Status apply_artifact(storage::file_store::FileStore& store, const UserScopePaths& paths, const RemoteItem& item,
                      std::string_view content) {
  auto target = write_item_file(paths, item, content);
  if (!target) return fail(target.error());
  return link_downloaded_artifact(store, paths, item, *target);
}

Status install_artifact_file(storage::file_store::FileStore& store, const UserScopePaths& paths,
                             const RemoteItem& item, const std::filesystem::path& file) {
  auto target = place_downloaded_file(paths, item, file);
  if (!target) return fail(target.error());
  return link_downloaded_artifact(store, paths, item, *target);
}

Status remove_artifact(storage::file_store::FileStore& store, const UserScopePaths& paths,
                       const LocalSyncItem& item, const std::string& key, bool keep_generated) {
  if (item.artifact) {
    if (keep_generated) return {};
    if (auto refs =
            remove_conversation_artifact_refs(store, paths.data_home, item.artifact->parent_logical_key,
                                              item.artifact->artifact_id, item.artifact->artifact_path);
        !refs)
      return refs;
    if (item.local_path)
      if (auto removed = remove_unreferenced_artifact_file(store, *item.local_path); !removed) return removed;
    if (item.artifact->artifact_path)
      return remove_unreferenced_artifact_file(store, *item.artifact->artifact_path);
    return {};
  }
  if (item.local_path) return remove_file_if_exists(*item.local_path);
  auto target = projects::safe_join_cloud_path(paths.user_root / "downloads", key);
  if (!target) return fail(target.error());
  return remove_file_if_exists(*target);
}

// A generated file kept as a copy stays one of its conversation's files.
Status link_placed_copy(storage::file_store::FileStore& store, const UserScopePaths& paths,
                        const LocalSyncItem& local, const RemoteItem& copy, const std::filesystem::path& target) {
  if (!local.artifact) return {};
  return link_downloaded_artifact(store, paths, copy, target);
}

}  // namespace

const SyncItemKind& artifact_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "artifact";
    k.settle_time = std::chrono::seconds(300);
    k.apply = apply_artifact;
    k.install_file = install_artifact_file;
    k.remove_local = remove_artifact;
    k.copy_file_placed = link_placed_copy;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync
