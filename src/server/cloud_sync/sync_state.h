#pragma once
// What the cloud-storage operations change of the local sync records until the sync engine owns them: the
// sync state file (state.json in the user root's cloud-storage folder, kept as a JSON document so members
// this code does not know survive a rewrite), the synced preferences, the stored base copies and the local
// execution markers. The state is reached through SyncStateStore so the engine can plug in its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::server::cloud_storage {

std::filesystem::path sync_state_path(const std::filesystem::path& user_root);

class SyncStateStore {
 public:
  virtual ~SyncStateStore() = default;
  // A missing or unreadable file gives an empty state. Blocking.
  virtual nlohmann::json read(const std::filesystem::path& user_root) = 0;
  // Indented JSON through "json.tmp" and a rename. Blocking.
  virtual Status write(const std::filesystem::path& user_root, const nlohmann::json& state) = 0;
};

// state.json itself.
std::shared_ptr<SyncStateStore> file_sync_state_store();

// The local keys of a cloud item: those of `items` entries with its itemId and of `pendingCloudDeleteKeys`
// entries naming it; when none and both category (one of the six) and logical key are given, the one key
// category + "\n" + logical key. Sorted, without duplicates.
std::vector<std::string> item_local_sync_keys(const nlohmann::json& state, std::string_view item_id,
                                              std::optional<std::string> category,
                                              std::optional<std::string> logical_key);
// Out of items, pendingUploads and pendingCloudDeleteKeys, into locallyRetainedKeys.
void forget_item_state(nlohmann::json& state, const std::string& key);
void mark_pending_cloud_delete(nlohmann::json& state, const std::string& key, const std::string& item_id);

// Deletes cloud-storage/bases/<sha256 hex of key>.bin, ignoring every error.
void remove_cloud_base_snapshot(const std::filesystem::path& user_root, std::string_view key);
// Deletes the local execution marker of an employee or schedule (missing is fine).
Status clear_local_execution_marker(const std::filesystem::path& user_root, std::string_view resource_type,
                                    std::string_view resource_id);
// Checks {mode, selectedTypes} ("云同步偏好格式无效") and writes cloud-storage/preferences.json atomically.
Status save_cloud_sync_preferences(const std::filesystem::path& user_root, const nlohmann::json& preferences);

}  // namespace tarvo::server::cloud_storage
