#pragma once
// Downloaded content of one cloud item put in its local place by its kind's record (kinds/: skill packages
// and files, memory files, downloaded artifacts, employees and schedules with their device-only fields kept
// and copies as labelled records of their own that never run, conversations); the answer is the item's
// local content fingerprint as it now stands on disk.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/cloud_storage/cloud_download.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

struct UserScopePaths {
  std::filesystem::path data_home;
  std::filesystem::path user_root;
};

Result<std::string> apply_remote_item(storage::file_store::FileStore& store, const UserScopePaths& paths,
                                      const RemoteItem& item, std::string_view content);

// Downloaded content put in place: bytes through apply_remote_item; a file by its kind (a skill package
// unpacked and installed) or copied to its target (the download stays for the commit). Answers the local
// content hash the commit records.
Result<std::string> install_cloud_skill_dir(storage::file_store::FileStore& store,
                                            const UserScopePaths& paths, const RemoteItem& item,
                                            const cloud_storage::DownloadedItemContent& content);

// A record kind's item: the fingerprint of its record kept here under the item's local id (employees and
// schedules: SHA-256 of their content without device fields; conversations: of the local snapshot);
// anything else: the item's own hash.
Result<std::string> local_content_fingerprint(storage::file_store::FileStore& store,
                                              const UserScopePaths& paths, const RemoteItem& item);

// The item's bytes written to its file target; answers the target.
Result<std::filesystem::path> write_item_file(const UserScopePaths& paths, const RemoteItem& item,
                                              std::string_view content);
// A downloaded file copied to the item's file target (the download stays); answers the target.
Result<std::filesystem::path> place_downloaded_file(const UserScopePaths& paths, const RemoteItem& item,
                                                    const std::filesystem::path& file);

// Bytes in place of a file through "<name>.<ext>.cloud-sync.tmp" and the write-through replace.
Status write_bytes_into_target(const std::filesystem::path& target, std::string_view bytes);

// Rebuilds MEMORY.md of the project a memory key ("project-v2/<project>/...", or a copy of one) belongs to.
Status refresh_project_memory_index(const UserScopePaths& paths, std::string_view memory_key);

}  // namespace tarvo::server::cloud_sync
