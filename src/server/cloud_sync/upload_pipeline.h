#pragma once
// Sending one local item to the cloud: the stability gate that holds an item until it stops changing, the
// upload descriptor and its two fingerprints, the client request id that lets the cloud recognise a repeated
// upload, and the transaction itself (init, 8 MiB chunks, complete, abort). The tests the cycle makes on
// the way (local change, outdated relations, the memory bucket limit, a preserved copy) live here too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

inline constexpr std::uint64_t kUploadChunkBytes = 8'388'608;
inline constexpr std::string_view kStageUploadInit = "cloud_sync_stage=upload_init";
inline constexpr std::string_view kStageUploadInitResponse = "cloud_sync_stage=upload_init_response";
inline constexpr std::string_view kStageUploadChunk = "cloud_sync_stage=upload_chunk";
inline constexpr std::string_view kStageUploadComplete = "cloud_sync_stage=upload_complete";
inline constexpr std::string_view kStageUploadCompleteResponse = "cloud_sync_stage=upload_complete_response";
inline constexpr std::string_view kChangedWhileSendingText = "同步文件在处理期间发生变化，将在下一轮重试";
inline constexpr std::string_view kPreservedWithoutKeyText = "云端已确认保留副本，但未返回独立的内容标识";

// ⌈size / 8 MiB⌉; 0 for an empty item.
std::uint64_t upload_chunk_count(std::uint64_t size_bytes);
// The settle time of the category's kind (300000 ms for artifacts, memories and skills, 120000 ms for
// employees, schedules and conversations); 120000 ms for a category no kind names.
std::uint64_t stability_window_ms(std::string_view category);

// The stability gate (it creates or refreshes the key's pending upload): true when the item may be sent
// now. `prompt` lets the kinds sent when prompted (employees, schedules and conversations) through at once.
// `changed_at_ms` (0: unknown) is when the item itself last changed: a change made before this process saw
// it (while it was stopped) has waited since then, not since the scan.
bool pending_upload_ready(SyncState& state, const std::string& key, const std::string& fingerprint,
                          std::uint64_t now_ms, bool force, bool prompt, std::uint64_t changed_at_ms = 0);

// The 16-key descriptor, nulls kept; `item` and `base_revision` are the planned target.
nlohmann::json upload_descriptor(const LocalSyncItem& local, std::string_view content_sha256,
                                 const std::optional<std::string>& item,
                                 const std::optional<std::string>& base_revision);
// SHA-256 hex of the descriptor's compact JSON.
std::string upload_descriptor_fingerprint(const LocalSyncItem& local, std::string_view content_sha256,
                                          const std::optional<std::string>& item,
                                          const std::optional<std::string>& base_revision);
// The pending upload's request id, renewed only when it has none or was issued for another request
// fingerprint. The key must have passed the gate.
Result<std::string> upload_request_id(SyncState& state, const std::string& key,
                                      const std::string& request_fingerprint);

// Account check, init, chunks (the bytes hashed and counted on the way: content that no longer matches
// the descriptor is never completed), account check, complete; an abort after a chunk or complete failure.
async::Task<cloud_storage::CloudResult<UploadResponse>> upload_item(
    cloud_storage::CloudStorageSession session, AccountGuard guard, LocalSyncItem local,
    std::string client_request_id, std::optional<std::string> item, std::optional<std::string> base_revision);

// The chunks of one upload session from a file or from the bytes in memory; `expected` (size, hash), when
// given, is checked after the last chunk.
struct ExpectedContent {
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
async::Task<cloud_storage::CloudResult<void>> upload_content_chunks(
    cloud_storage::CloudStorageSession session, AccountGuard guard, std::string upload_id,
    LocalSyncItem source, std::optional<ExpectedContent> expected);

// Status 409 with the code "memory_bucket_limit".
bool is_memory_bucket_limit_error(const cloud_storage::CloudError& error);
// None for a plain upload, the preserved copy, or an error for a copy under the uploaded key itself.
Result<std::optional<RemoteItem>> check_preserved_copy(const UploadResponse& answer,
                                                       std::string_view local_logical_key);
// A present value, or the message as error.
Result<nlohmann::json> require_completion_receipt(const nlohmann::json* value, std::string_view message);

// The local hash differs from what was last synchronised (a settled conflict copy counts as unchanged).
bool local_changed_since_sync(const SyncedItem* synced, const RemoteItem& remote,
                              std::string_view local_hash);
// The cloud item lacks relations the local item carries (a generated file's conversation and ids, a
// legacy memory item's bucket and hash).
bool remote_relationship_outdated(const LocalSyncItem& local, const RemoteItem& remote);
// The same, counted only where it is news to send: a project memory entry taken in from the cloud and not
// edited since lies in this computer's own project, which is no change of the entry (sending it would
// only make a new revision that every other computer then downloads).
bool relationship_worth_upload(const LocalSyncItem& local, const RemoteItem& remote,
                               const SyncedItem* synced);

namespace testing {
// Runs at the start of every upload, after the scan described the item: a test changes the file there.
void set_before_upload_hook(std::function<void(const LocalSyncItem&)> hook);
}  // namespace testing

}  // namespace tarvo::server::cloud_sync
