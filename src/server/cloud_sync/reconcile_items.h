#pragma once
// The per-item work of one cycle: the work list (every key the local side, the cloud or the state knows,
// narrowed by the run's options) and, key by key in that order, the decision between nothing, upload,
// download, merge and deletion, with the holds that leave an item for a later cycle.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/async/task_fwd.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/cycle_local_scan.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "server/cloud_sync/sync_cycle_summary.h"

namespace tarvo::server::cloud_sync {

inline constexpr std::string_view kStageRemoteDelete = "cloud_sync_stage=remote_delete";
inline constexpr std::string_view kStageMergeInit = "cloud_sync_stage=merge_init";
inline constexpr std::string_view kStageMergeInitResponse = "cloud_sync_stage=merge_init_response";
inline constexpr std::string_view kStageMergeUploadChunk = "cloud_sync_stage=merge_upload_chunk";
inline constexpr std::string_view kStageMergeCommit = "cloud_sync_stage=merge_commit";
inline constexpr std::string_view kStageMergeCommitResponse = "cloud_sync_stage=merge_commit_response";
inline constexpr std::string_view kStageLegacyMemoryDelete = "cloud_sync_stage=legacy_memory_delete";
inline constexpr std::string_view kStageLegacySkillDelete = "cloud_sync_stage=legacy_skill_delete";
inline constexpr std::string_view kDeletedFingerprint = "__deleted__";

struct WorkListOptions {
  std::optional<std::set<std::string>> retained;  // a remote-only run: only these keys
  std::optional<std::set<std::string>> item_ids;  // only keys of these cloud items
};

// Keys of the local map, the remote map, the held keys and the state's items and pending uploads of the
// selected categories; narrowed by the options, without pending cloud deletes, in byte order.
std::vector<std::string> build_work_list(const CycleLocalView& view, const RemoteIndex& remote,
                                         const SyncState& state,
                                         const std::unordered_set<std::string>& selected,
                                         const WorkListOptions& options);

// The "ask" mode's filter: only keys this device has something to send for (a new local item, a local
// change or deletion over an unchanged cloud item, a conversation file's relationship refresh) or that are
// represented here under other keys (a migrated legacy item, a file of a skill folder present here); what
// only the cloud changed waits for confirmation. A skill path that does not join safely is an error.
Result<std::vector<std::string>> keys_with_outbound_work(const CycleLocalView& view,
                                                         const RemoteIndex& remote, const SyncState& state,
                                                         std::vector<std::string> keys,
                                                         const std::filesystem::path& user_root);

// The merge upload's init: the merged bytes described against the remote item they replace, the members
// in the order the merge endpoint reads them.
std::string merge_init_body(const LocalSyncItem& merged, const RemoteItem& remote,
                            const std::string& request_id);

// "items/<id>?baseRevision=<revision percent-encoded>".
std::string remote_delete_path(std::string_view item_id, std::string_view synced_revision);

// Everything one cycle's key loop reads and changes; the loop owns it through a shared pointer.
struct ReconcileRun {
  cloud_storage::CloudStorageSession session;
  AccountGuard guard;
  UserScopePaths paths;
  std::filesystem::path state_path;
  std::shared_ptr<storage::file_store::FileStore> store;
  std::set<std::string> selected;
  CycleLocalView view;
  RemoteIndex remote;
  SyncState state;
  SyncCycleSummary summary;
  std::uint64_t now_ms = 0;
  bool force = false;
  bool prompt = false;
  bool outbound_only = false;
  bool ids_given = false;
  bool ask_hold = false;
  std::unordered_set<std::string> retain_deleted_ids;
  std::set<std::string> busy_keys;          // as clients reported them to the scan
  std::set<std::string> managed_copy_keys;  // held skill copies, already counted pending
  std::set<std::string> handled;
};

// Walks the list; a hold is counted and the loop goes on, any other failure ends it.
async::Task<cloud_storage::CloudResult<void>> reconcile_items(std::shared_ptr<ReconcileRun> run,
                                                              std::vector<std::string> work_list);

}  // namespace tarvo::server::cloud_sync
