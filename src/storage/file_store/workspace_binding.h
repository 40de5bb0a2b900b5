#pragma once
// Storing or clearing the folder a conversation is authorised to work in: conv.json first, then the index
// entry's workspace name.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

// Sets (or, with none, clears) `authorizedWorkspace`, moves `updatedAt` to now when `touch_updated_at`,
// writes conv.json, then sets (or clears) `workspaceName` of the first index entry with the id. Takes no
// lock. A conversation id that is not one path component is refused before anything is read.
Status set_conversation_workspace(const std::filesystem::path& root, std::string_view conversation_id,
                                  std::optional<PersistedAuthorizedWorkspace> workspace,
                                  bool touch_updated_at, const async::Clock& clock = async::system_clock());

}  // namespace tarvo::storage::file_store
