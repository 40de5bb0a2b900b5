#pragma once
// A downloaded artifact made part of its conversation again: one latest generated entry under the cloud
// download root carrying the cloud key, message links moved when its place changed, and its artifact
// record on the message that produced it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/cloud_sync/remote_item_apply.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

// The entry id of a downloaded artifact: its artifactId, or for a copy artifactId[..60] + "-" + the
// sanitised item id [..60].
std::string downloaded_artifact_entry_id(const RemoteItem& item);

Status link_downloaded_artifact(storage::file_store::FileStore& store, const UserScopePaths& paths,
                                const RemoteItem& item, const std::filesystem::path& target);

}  // namespace tarvo::server::cloud_sync
