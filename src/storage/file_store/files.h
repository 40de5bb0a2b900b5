#pragma once
// The JSON views of a conversation's files (uploads and generated files) and the lookups and listings that
// answer them. Both views are plain JSON objects, so their members come out in ascending key order.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "storage/file_store/file_records.h"

namespace tarvo::storage::file_store {

// Eight members: id, conversationId (always ""), originalName (else fileName), storedPath, fileType,
// fileSize, parsedSummary (or null), uploadedAt (else createdAt).
nlohmann::json uploaded_file_to_json(const FileEntry& entry);
// Eighteen members, optional ones null when unset; storageRoot without "displayName" when it has none.
nlohmann::json file_entry_to_json(const FileEntry& entry);

// The first entry of the source with that id, in index order. Load failures come back as the store error's
// general error value.
Result<std::optional<nlohmann::json>> find_uploaded_file(const std::filesystem::path& root,
                                                         std::string_view file_id,
                                                         std::string_view conversation_id);
Result<std::optional<nlohmann::json>> find_generated_file_value(const std::filesystem::path& root,
                                                                std::string_view file_id,
                                                                std::string_view conversation_id);
// Stably sorted by the view's date text, greater first.
Result<std::vector<nlohmann::json>> list_uploaded_files(const std::filesystem::path& root,
                                                        std::string_view conversation_id);
Result<std::vector<nlohmann::json>> list_conversation_file_entries_json(const std::filesystem::path& root,
                                                                        std::string_view conversation_id,
                                                                        bool latest_only);
Result<std::vector<nlohmann::json>> list_latest_generated_files(const std::filesystem::path& root,
                                                                std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
