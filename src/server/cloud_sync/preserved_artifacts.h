#pragma once
// A conversation the cloud preserved as a copy under a new id takes the old conversation's artifacts along:
// files copied into the copy's folder under ids derived from both conversations, entries added, the
// copy's messages pointed at the new ids and paths. Unreachable workspace files stay references; missing
// conversation files are skipped; both are logged.
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/cloud_sync/remote_item_apply.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

// "conflict-artifact-" or, for a "legacy-artifact-" id, "legacy-artifact-conflict-", then 32 hex digits of
// SHA-256(old conversation NUL new conversation NUL old id).
std::string preserved_artifact_id(std::string_view old_conversation, std::string_view new_conversation,
                                  std::string_view old_id);

Status relocate_preserved_conversation_artifacts(storage::file_store::FileStore& store,
                                                 const UserScopePaths& paths,
                                                 std::string_view old_conversation,
                                                 std::string_view new_conversation);

}  // namespace tarvo::server::cloud_sync
