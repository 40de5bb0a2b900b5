/*
 * Edits the local records that cloud-storage operations touch: the sync state in memory, and the
 * base copies and execution markers on disk. Functions that change a SyncState work on the
 * caller's object only, so the caller reads it through a SyncStateStore, applies them and writes
 * it back. item_local_sync_keys turns a cloud item id into the keys these functions take.
 */
#include "server/cloud_sync/sync_state.h"

#include <algorithm>

#include "common/sha256.h"
#include "common/unicode.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

fs::path sync_state_path(const fs::path& user_root) { return sync_state_file(user_root); }

namespace {

class FileSyncStateStore final : public SyncStateStore {
 public:
  Result<SyncState> read(const fs::path& user_root) override {
    return read_sync_state_for_update(sync_state_path(user_root));
  }
  Status write(const fs::path& user_root, const SyncState& state) override {
    return write_sync_state(sync_state_path(user_root), state);
  }
};

}  // namespace

std::shared_ptr<SyncStateStore> file_sync_state_store() { return std::make_shared<FileSyncStateStore>(); }

std::vector<std::string> item_local_sync_keys(const SyncState& state, std::string_view item_id,
                                              std::optional<std::string> category,
                                              std::optional<std::string> logical_key) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : state.items)
    if (item.item_id == item_id) keys.push_back(key);
  for (const auto& [key, id] : state.pending_cloud_delete_keys)
    if (id == item_id) keys.push_back(key);
  // The given names count only when the state knows no key for the item. Both are trimmed first,
  // and a blank logical key or a category without a kind leaves the result empty.
  if (keys.empty() && category && logical_key) {
    const std::string c(unicode::trim(*category));
    const std::string k(unicode::trim(*logical_key));
    // The same key form as the sync engine's (category, line feed, logical key), so the retained key is
    // the one the next sync looks up.
    if (!k.empty() && find_sync_item_kind(c) != nullptr) keys.push_back(c + "\n" + k);
  }
  // The hash maps give no fixed order and unique drops only neighbours, so sorting comes first; a
  // key found in both maps would otherwise stay twice.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The key must be a string outside these containers: it is read again after each erase, and a
// reference to a map's own key would dangle by then.
void forget_item_state(SyncState& state, const std::string& key) {
  state.items.erase(key);
  state.pending_uploads.erase(key);
  state.pending_cloud_delete_keys.erase(key);
  state.locally_retained_keys.insert(key);
}

void mark_pending_cloud_delete(SyncState& state, const std::string& key, const std::string& item_id) {
  state.pending_cloud_delete_keys[key] = item_id;
}

void remove_cloud_base_snapshot(const fs::path& user_root, std::string_view key) {
  std::error_code ec;
  fs::remove(user_root / "cloud-storage" / "bases" / (sha256_hex(key) + ".bin"), ec);
}

Status clear_local_execution_marker(const fs::path& user_root, std::string_view resource_type,
                                    std::string_view resource_id) {
  const SyncItemKind* kind = find_sync_item_kind(resource_type);
  if (kind == nullptr || !kind->execution_markers) return fail("不支持的本地执行资源类型");
  // Checked before the path is built, since the id goes into it.
  if (auto valid = validate_cloud_record_id(resource_id); !valid) return valid;
  return remove_file_if_exists(local_execution_marker_path(user_root, resource_type, resource_id));
}

}  // namespace tarvo::server::cloud_sync
