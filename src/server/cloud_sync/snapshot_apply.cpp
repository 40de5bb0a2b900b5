#include "server/cloud_sync/snapshot_apply.h"

#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/uuid.h"
#include "sharing/artifact_refs.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/remote_item.h"
#include "server/conversation_artifacts.h"
#include "server/projects/project_bindings.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/upload_paths.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;

namespace {

const std::string* text_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool names_a_file(const json& file) {
  const std::string* path = text_of(file, "filePath");
  std::error_code ec;
  return path != nullptr && !path->empty() && fs::is_regular_file(fs::path(*path), ec);
}

// The "files" of a message's content that are objects.
template <class Message, class Visit>
void each_file(Message& message, Visit visit) {
  if (!message.content.is_object()) return;
  auto files = message.content.find("files");
  if (files == message.content.end() || !files->is_array()) return;
  for (auto& file : *files)
    if (file.is_object()) visit(file);
}

// Where this device keeps the files the user attached: a snapshot carries them without their local paths,
// and a message whose file has a path here gets it back, so that the page opens it and the start's
// clean-up keeps it. Looked up by the message and file, then by the file id, in this device's stored
// messages of the conversations given, then in the file indexes of those conversations, and last in the
// file index of every conversation, where a copy keeps what its origin had before the origin went.
class LocalAttachmentPaths {
 public:
  LocalAttachmentPaths(const file_store::FileStore& store, fs::path data_home)
      : store_(store), data_home_(std::move(data_home)) {}

  // True when this device holds messages of the conversation.
  bool learn_conversation(const std::string& id) {
    if (!learned_.insert(id).second) return false;
    bool held = false;
    if (auto messages = file_store::load_conversation_messages(store_.root(), id); messages && !messages->empty()) {
      held = true;
      for (const auto& message : *messages)
        each_file(message, [&](const json& file) {
          if (!names_a_file(file)) return;
          const std::string* file_id = text_of(file, "id");
          const std::string* name = text_of(file, "fileName");
          const std::string path = *text_of(file, "filePath");
          by_message_.emplace(file_key(message.id, file_id, name), path);
          if (file_id != nullptr && !file_id->empty()) by_id_.emplace(*file_id, path);
        });
    }
    learn_index(id);
    return held;
  }

  // True when every file of the messages that had no path has one now.
  bool restore(std::vector<file_store::StoredMessage>& messages) const {
    bool all = true;
    for (auto& message : messages)
      each_file(message, [&](json& file) {
        const std::string* have = text_of(file, "filePath");
        if (have != nullptr && !have->empty()) return;
        const std::string* file_id = text_of(file, "id");
        const std::string* name = text_of(file, "fileName");
        const std::string* path = nullptr;
        if (auto at = by_message_.find(file_key(message.id, file_id, name)); at != by_message_.end())
          path = &at->second;
        else if (file_id != nullptr && !file_id->empty())
          if (auto by_id = by_id_.find(*file_id); by_id != by_id_.end()) path = &by_id->second;
        if (path == nullptr) {
          all = false;
          return;
        }
        file["filePath"] = *path;
      });
    return all;
  }

  void learn_every_conversation() {
    auto summaries = file_store::list_conversation_summaries(store_.root());
    if (!summaries) return;
    for (const auto& summary : *summaries)
      if (const std::string* id = text_of(summary, "id"); id != nullptr && learned_.insert(*id).second)
        learn_index(*id);
  }

 private:
  static std::string file_key(const std::string& message_id, const std::string* file_id, const std::string* name) {
    return message_id + '\n' + (file_id ? *file_id : "") + '\n' + (name ? *name : "");
  }

  void learn_index(const std::string& id) {
    auto uploads = file_store::list_uploaded_files(store_.root(), id);
    if (!uploads) return;
    for (const auto& view : *uploads) {
      const std::string* file_id = text_of(view, "id");
      const std::string* stored = text_of(view, "storedPath");
      if (file_id == nullptr || file_id->empty() || stored == nullptr) continue;
      fs::path path{*stored};
      if (!path.is_absolute()) {
        auto resolved = file_store::resolve_data_home_attachment(data_home_, *stored);
        if (!resolved) continue;
        path = *resolved;
      }
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) by_id_.emplace(*file_id, path.string());
    }
  }

  const file_store::FileStore& store_;
  fs::path data_home_;
  std::set<std::string> learned_;
  std::map<std::string, std::string> by_message_, by_id_;
};

// The files the messages name, recorded in the conversation's file index, as the send of a run records
// its attachments: a conversation the sync wrote (a copy above all, whose index starts empty) keeps them.
Status record_named_files(file_store::FileStore& store, const UserScopePaths& paths,
                          const std::string& conversation_id,
                          const std::vector<file_store::StoredMessage>& messages) {
  auto files = file_store::files_named_by_messages(paths.data_home, messages);
  if (files.empty()) return {};
  std::lock_guard hold(file_store::upload_records_mutex());
  auto added = file_store::add_uploaded_files_once(store, conversation_id, std::move(files), new_uuid_v4_text);
  if (!added) return fail(added.error());
  return {};
}

}  // namespace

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
  {
    LocalAttachmentPaths local_paths(store, paths.data_home);
    // Every conversation is looked at only for a conversation this device holds no messages of (new here,
    // or put back after the sync took it away): one it holds names its own files, and the rest are the
    // other device's.
    const bool held = local_paths.learn_conversation(meta.id);
    local_paths.learn_conversation(*local_id);
    if (!local_paths.restore(snapshot->messages) && !held) {
      local_paths.learn_every_conversation();
      (void)local_paths.restore(snapshot->messages);
    }
  }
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
  if (auto recorded = record_named_files(store, paths, meta.id, snapshot->messages); !recorded)
    return recorded;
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
