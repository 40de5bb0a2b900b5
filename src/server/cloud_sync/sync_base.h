#pragma once
// The base copy of an item both sides agreed on (cloud-storage/bases/<sha256 of the state key>.bin), the
// common ancestor of a later three-way merge, written before the item's sync record exists.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

struct RemoteItem;
struct SyncState;
struct SyncedItem;

std::filesystem::path sync_base_path(const std::filesystem::path& user_root, std::string_view state_key);

// The sync record of an agreed item: the remote item's identity and hashes, the local fingerprint given.
SyncedItem synced_item_from(const RemoteItem& item, std::string local_fingerprint);

// The base file of the key, its folder made, and the "<hash>.bin.tmp" beside it that it is written through.
struct SyncBaseFiles {
  std::filesystem::path base;
  std::filesystem::path temporary;
};
Result<SyncBaseFiles> prepare_sync_base(const std::filesystem::path& user_root, std::string_view state_key);

// The bytes through "<hash>.bin.tmp" and the write-through replace, then the record under the key.
Status write_sync_base(const std::filesystem::path& user_root, SyncState& state, std::string state_key,
                       const RemoteItem& item, std::string_view content, std::string local_fingerprint);

}  // namespace tarvo::server::cloud_sync
