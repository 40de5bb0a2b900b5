#pragma once
// What a conversation's stored messages say about its files: the folders its relative links are read
// against, and the generated-file items of its answers kept in step with the file index.
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server {

// In order: the conversation's authorised workspace (from conv.json, when it has one), the store's
// configured "workspacePath" and "defaultFolder", and the conversation's own folder. An unreadable store
// configuration or an id that is not one path component fails.
Result<std::vector<std::filesystem::path>> conversation_workspace_root(storage::file_store::FileStore& store,
                                                                       const std::filesystem::path& data_home,
                                                                       std::string_view conversation_id);

// Brings every "generatedFiles" item with this id in the conversation's stored messages to the entry's
// current stored path, name, type, size, scope, storage root and version; only changed messages are
// written. A missing entry fails with "generated file <id> in conversation <conv>".
Status record_conversation_artifacts(storage::file_store::FileStore& store, std::string_view conversation_id,
                                     std::string_view file_id, bool refresh_links);

}  // namespace tarvo::server
