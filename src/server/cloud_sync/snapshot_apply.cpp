#include "server/cloud_sync/snapshot_apply.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "sharing/artifact_refs.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/remote_item.h"
#include "server/conversation_artifacts.h"
#include "server/projects/project_bindings.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;

Result<ConversationSnapshot> read_conversation_snapshot(std::string_view content) {
  return from_json_text<ConversationSnapshot>(content);
}

Result<std::vector<file_store::StoredMessage>> read_synced_messages(std::string_view messages_json) {
  return from_json_text<std::vector<file_store::StoredMessage>>(messages_json);
}

Status apply_conversation_snapshot(file_store::FileStore& store, const UserScopePaths& paths,
                                   const RemoteItem& item, std::string_view content) {
  auto snapshot = read_conversation_snapshot(content);
  if (!snapshot) return fail(snapshot.error());
  auto& meta = snapshot->conversation;
  sharing::rewrite_generated_file_refs(snapshot->messages);
  if (meta.source_project &&
      !projects::is_valid_project_identity(meta.source_project->id, meta.source_project->name))
    meta.source_project.reset();
  if (auto local = file_store::load_conversation_meta(store.root(), meta.id))
    meta.authorized_workspace = local->authorized_workspace;
  else
    meta.authorized_workspace.reset();
  auto local_id = local_record_id(item.logical_key);
  if (!local_id) return fail(local_id.error());
  if (is_conflict_or_restore_copy(item)) {
    meta.id = *local_id;
    meta.title = labelled_copy_name(meta.title, item);
    meta.authorized_workspace.reset();
    for (auto& message : snapshot->messages) message.conversation_id = *local_id;
  }
  if (!meta.authorized_workspace && meta.source_project) {
    auto bindings = projects::load_project_bindings(paths.user_root);
    if (!bindings) return fail(bindings.error());
    auto bound = bindings->projects.find(meta.source_project->id);
    std::error_code ec;
    if (bound != bindings->projects.end() && fs::is_directory(bound->second.root_path, ec))
      meta.authorized_workspace = file_store::PersistedAuthorizedWorkspace{
          "cloud-project-binding-" + meta.source_project->id, bound->second.root_path.string(),
          bound->second.project_name, bound->second.linked_at};
  }
  if (auto valid = validate_cloud_record_id(meta.id); !valid) return valid;
  bool consistent = snapshot->schema_version == 1 && meta.id == *local_id;
  for (const auto& message : snapshot->messages)
    consistent = consistent && message.conversation_id == meta.id;
  if (!consistent) return fail("云端对话快照结构无效");
  if (auto committed = store.commit_conversation_snapshot(meta, snapshot->messages); !committed)
    return committed;
  if (auto marked =
          storage::write_atomic(artifact_relations_marker_path(store.root(), meta.id), "remote-snapshot");
      !marked)
    return marked;
  return rerecord_cloud_download_artifacts(store, meta.id);
}

Status rerecord_cloud_download_artifacts(file_store::FileStore& store, std::string_view conversation_id) {
  auto views = file_store::list_latest_generated_files(store.root(), conversation_id);
  if (!views) return fail(views.error());
  for (const auto& view : *views) {
    auto root = view.is_object() ? view.find("storageRoot") : view.end();
    if (!view.is_object() || root == view.end() || !root->is_object()) continue;
    const std::string* kind = json_text_member(*root, "kind");
    const std::string* id = json_text_member(view, "id");
    if (kind == nullptr || *kind != "cloudDownload" || id == nullptr) continue;
    if (auto recorded = record_conversation_artifacts(store, conversation_id, *id, true); !recorded)
      return recorded;
  }
  return {};
}

}  // namespace tarvo::server::cloud_sync
