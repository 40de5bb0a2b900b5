#pragma once
// The local side of an item deleted in the cloud, by its kind's record (kinds/: skill folders, files and
// copies, memory files, employees and schedules with their execution markers, downloaded and generated
// artifacts, a generated file only once no conversation still points at it, and whole conversations); a
// category no record names removes nothing. Every key from the cloud is checked before it becomes a path;
// a refused key removes nothing.
#include <filesystem>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_item_apply.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

Status apply_remote_deletion(storage::file_store::FileStore& store, const UserScopePaths& paths,
                             const LocalSyncItem& item, bool keep_generated);

// Removes the folder and everything in it (links inside removed, never followed); missing is fine.
Status remove_folder_tree(const std::filesystem::path& folder);

// Deletes the file unless the latest generated file of some conversation still resolves to it.
Status remove_unreferenced_artifact_file(storage::file_store::FileStore& store,
                                         const std::filesystem::path& file);

}  // namespace tarvo::server::cloud_sync
