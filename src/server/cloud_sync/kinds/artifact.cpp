// Artifacts: the files of the downloads folder and the latest generated files of every conversation; a
// downloaded artifact is linked into its conversation again, and a generated file is deleted only once no
// conversation points at it.
#include <set>

#include "server/artifact_links.h"
#include "server/cloud_sync/artifact_linking.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

Status apply_artifact(storage::file_store::FileStore& store, const UserScopePaths& paths,
                      const RemoteItem& item, std::string_view content) {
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
                        const LocalSyncItem& local, const RemoteItem& copy,
                        const std::filesystem::path& target) {
  if (!local.artifact) return {};
  return link_downloaded_artifact(store, paths, copy, target);
}

bool missing_text(const std::optional<std::string>& value) { return !value || value->empty(); }

// A generated file's cloud item that lacks its conversation, its ids or its origin.
bool artifact_relationship_outdated(const LocalSyncItem& local, const RemoteItem& remote) {
  if (!local.artifact) return false;
  const auto& payload = *local.artifact;
  const bool parent_ok =
      missing_text(remote.parent_category) || *remote.parent_category == conversation_kind().category;
  const bool key_ok =
      missing_text(remote.parent_logical_key) || *remote.parent_logical_key == payload.parent_logical_key;
  if (parent_ok && key_ok) {
    if (missing_text(remote.artifact_id)) return true;
    if (*remote.artifact_id == payload.artifact_id) {
      if (missing_text(remote.parent_category) || missing_text(remote.parent_logical_key)) return true;
      if (!missing_text(payload.source_message_id) && missing_text(remote.source_message_id)) return true;
      if (missing_text(remote.origin_type)) return true;
    }
  }
  return false;
}

// The conversation of a generated file, from the local payload and from the cloud item.
void artifact_related_keys(const LocalSyncItem* local, const RemoteItem* remote,
                           std::set<std::string>& keys) {
  const std::string_view conversation = conversation_kind().category;
  if (local != nullptr && local->artifact && !local->artifact->parent_logical_key.empty())
    keys.insert(state_key(conversation, local->artifact->parent_logical_key));
  if (remote != nullptr && remote->category == artifact_kind().category &&
      (!remote->parent_category || remote->parent_category->empty() ||
       *remote->parent_category == conversation) &&
      remote->parent_logical_key && !remote->parent_logical_key->empty())
    keys.insert(state_key(conversation, *remote->parent_logical_key));
}

std::set<std::string> collect_artifact_keys(const std::vector<LocalSyncItem>& items) {
  std::set<std::string> keys;
  for (const auto& item : items)
    if (item.category == artifact_kind().category) keys.insert(item.logical_key);
  return keys;
}

// The downloads folder's files, then the latest generated files of every conversation that are not among
// them.
Status collect_artifacts(storage::file_store::FileStore& store, const LocalItemsPassInput& input, LocalScan& scan) {
  if (auto s = collect_folder_file_items(artifact_kind().category, "", input.user_root / "downloads", scan.items,
                                         input.key_filter);
      !s)
    return fail(s.error());
  if (auto s = scan_generated_artifacts(store, collect_artifact_keys(scan.items), scan.items, scan.skipped_keys,
                                        scan.held_keys, input.busy_conversation_ids, input.key_filter);
      !s)
    return fail(s.error());
  return {};
}

}  // namespace

const SyncItemKind& artifact_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "artifact";
    k.label = "文件";
    k.label_position = 5;
    k.settle_time = std::chrono::seconds(300);
    k.file_target = projects::artifact_file_target;
    k.apply = apply_artifact;
    k.install_file = install_artifact_file;
    k.remove_local = remove_artifact;
    k.relationship_outdated = artifact_relationship_outdated;
    k.related_keys = artifact_related_keys;
    k.copy_file_placed = link_placed_copy;
    k.collect_local = collect_artifacts;
    k.local_scan_position = 5;
    k.parent_kind = conversation_kind;
    k.indexes_message_files = true;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
