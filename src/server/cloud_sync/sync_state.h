#pragma once
// What the cloud-storage operations change of the local sync records: the sync state (state.json, read
// and written as the engine's record), the stored base copies and the local execution markers. The state
// is reached through SyncStateStore so a test can hand in its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

std::filesystem::path sync_state_path(const std::filesystem::path& user_root);

class SyncStateStore {
 public:
  virtual ~SyncStateStore() = default;
  // For a write that follows: a missing or invalid file gives the empty state, a file that cannot be
  // read fails. Blocking.
  virtual Result<SyncState> read(const std::filesystem::path& user_root) = 0;
  // Through "state.json.tmp" and the platform's write-through replace. Blocking.
  virtual Status write(const std::filesystem::path& user_root, const SyncState& state) = 0;
};

// state.json itself.
std::shared_ptr<SyncStateStore> file_sync_state_store();

// The local keys of a cloud item: those of `items` entries with its itemId and of `pendingCloudDeleteKeys`
// entries naming it; when none and both category (one with a kind in sync_item_kinds()) and logical key are given, the one key
// category + "\n" + logical key. Sorted, without duplicates.
std::vector<std::string> item_local_sync_keys(const SyncState& state, std::string_view item_id,
                                              std::optional<std::string> category,
                                              std::optional<std::string> logical_key);
// Out of items, pendingUploads and pendingCloudDeleteKeys, into locallyRetainedKeys.
void forget_item_state(SyncState& state, const std::string& key);
void mark_pending_cloud_delete(SyncState& state, const std::string& key, const std::string& item_id);

// Deletes cloud-storage/bases/<sha256 hex of key>.bin, ignoring every error.
void remove_cloud_base_snapshot(const std::filesystem::path& user_root, std::string_view key);
// Deletes the local execution marker of a record whose kind has execution markers (an employee or a
// schedule; missing is fine).
Status clear_local_execution_marker(const std::filesystem::path& user_root, std::string_view resource_type,
                                    std::string_view resource_id);

}  // namespace tarvo::server::cloud_sync
