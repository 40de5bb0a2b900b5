#pragma once
// Committing an item both sides agree on: a base copy (for file content verified by re-hashing the copy,
// so a file changed meanwhile is caught) and its sync record; and the application of a copy the cloud
// preserved in answer to an upload.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/cloud_storage/cloud_download.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_item_apply.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

struct SyncState;

// The base of the key made a copy of `source`, refused with "同步文件在处理期间发生变化，将在下一轮重试" when
// the copy does not hash to `expected_sha256`.
Status write_verified_sync_base(const std::filesystem::path& user_root, std::string_view state_key,
                                const std::filesystem::path& source, std::string_view expected_sha256);

// After an upload kept as it was: the uploaded local content becomes the base.
Status commit_downloaded_file(const UserScopePaths& paths, SyncState& state, const std::string& state_key,
                              const RemoteItem& remote, const LocalSyncItem& local);
// After a download was installed: the downloaded content becomes the base.
Status commit_downloaded_bytes(const UserScopePaths& paths, SyncState& state, const std::string& state_key,
                               const RemoteItem& remote, const cloud_storage::DownloadedItemContent& content,
                               const std::string& local_fingerprint);

// The uploaded item moved to the copy the cloud preserved, with its kind's own part of the move; answers
// the state keys dropped from the state (a conversation's artifacts when it moved to a new key).
Result<std::vector<std::string>> apply_downloaded_item(storage::file_store::FileStore& store,
                                                       const UserScopePaths& paths, SyncState& state,
                                                       const std::string& state_key,
                                                       const LocalSyncItem& local, const RemoteItem& copy);

}  // namespace tarvo::server::cloud_sync
