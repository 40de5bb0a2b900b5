#pragma once
// What a conversation's stored messages say about its files: the folders its relative links are read
// against, and the generated-file items of its answers kept in step with the file index.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// Keeps the message side of a generated file entry in step with the entry: every "generatedFiles" record
// of it brought up to date, the links that designate it pointed at its local path, and with
// `attach_to_owner` the record added to the message that produced it. Only changed messages are written;
// a missing entry changes nothing.
Status record_conversation_artifacts(storage::file_store::FileStore& store, std::string_view conversation_id,
                                     std::string_view file_id, bool attach_to_owner);

// Where a stored artifact reference ({storedPath, storageScope, storageRoot}) lives on disk: the existing
// file inside its root, else the safe join of root and stored path; none when neither works.
std::optional<std::filesystem::path> resolve_stored_artifact_path(const storage::file_store::FileStore& store,
                                                                  std::string_view conversation_id,
                                                                  const nlohmann::json& reference);
std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                        const std::string& stored_path);

}  // namespace tarvo::server
