// Conversations: one snapshot document per conversation of the file store, whose generated files travel as
// artifacts of their own; a conversation the cloud keeps as a copy under a new id takes its files along.
#include <set>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "server/cloud_sync/disk_space_plan.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/preserved_artifacts.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/snapshot_apply.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::cloud_sync {

namespace {

namespace file_store = storage::file_store;

Status remove_conversation(file_store::FileStore& store, const UserScopePaths&, const LocalSyncItem& item,
                           const std::string&, bool) {
  auto id = local_record_id(item.logical_key);
  if (!id) return fail(id.error());
  return store.delete_conversation(*id);
}

Result<std::string> conversation_fingerprint(file_store::FileStore& store, const UserScopePaths&,
                                             const std::string& id) {
  auto meta = file_store::load_conversation_meta(store.root(), id);
  if (!meta) return fail(meta.error());
  auto messages = file_store::load_conversation_messages(store.root(), id);
  if (!messages) return fail(messages.error());
  meta->authorized_workspace.reset();
  return sha256_hex(conversation_snapshot_bytes(*meta, *messages));
}

bool rekeyed(const LocalSyncItem& local, const RemoteItem& copy) {
  return copy.logical_key != local.logical_key;
}

// The state keys of the conversation's latest generated files.
Result<std::vector<std::string>> conversation_artifact_keys(file_store::FileStore& store,
                                                            const std::string& conversation) {
  auto views = file_store::list_latest_generated_files(store.root(), conversation);
  if (!views) return fail(views.error());
  std::set<std::string> keys;
  for (const auto& view : *views) {
    const std::string* id = json_text_member(view, "id");
    if (id == nullptr) continue;
    auto stored = file_store::FileStore::generated_file_logical_key(store.root(), *id, conversation);
    if (!stored) return fail(stored.error());
    std::string key;
    if (*stored && !(*stored)->empty()) {
      key = **stored;
    } else {
      const std::string* name = json_text_member(view, "fileName");
      key = default_artifact_key(conversation, *id, name != nullptr ? *name : "artifact");
    }
    keys.insert(state_key(artifact_kind().category, shorten_with_hash(key)));
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

// A copy under another key leaves its generated files' keys behind: they go with the conversation.
Result<std::vector<std::string>> copy_dropped_artifact_keys(file_store::FileStore& store,
                                                            const LocalSyncItem& local,
                                                            const RemoteItem& copy) {
  if (!rekeyed(local, copy)) return std::vector<std::string>();
  return conversation_artifact_keys(store, local.logical_key);
}

Result<std::optional<std::string>> move_copy_artifacts(file_store::FileStore& store,
                                                       const UserScopePaths& paths,
                                                       const LocalSyncItem& local, const RemoteItem& copy) {
  if (!rekeyed(local, copy)) return std::optional<std::string>();
  if (auto moved =
          relocate_preserved_conversation_artifacts(store, paths, local.logical_key, record_id_here(copy));
      !moved)
    return fail(moved.error());
  auto fingerprint = local_content_fingerprint(store, paths, copy);
  if (!fingerprint) return fail(fingerprint.error());
  return std::optional<std::string>(std::move(*fingerprint));
}

}  // namespace

const SyncItemKind& conversation_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "conversation";
    k.size_limit = 64ull << 20;
    k.merge_limit = 64u << 20;
    k.settle_time = std::chrono::seconds(120);
    k.sent_when_prompted = true;
    k.record = true;
    k.apply = apply_conversation_snapshot;
    k.remove_local = remove_conversation;
    k.record_fingerprint = conversation_fingerprint;
    k.local_size = local_conversation_size;
    k.copy_dropped_keys = copy_dropped_artifact_keys;
    k.copy_moved = move_copy_artifacts;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync
