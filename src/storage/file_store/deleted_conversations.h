#pragma once
// The conversations deleted from a store root while this process runs. A writer that was still busy with a
// conversation when it was deleted (a streaming turn, the message write queue) must not bring back its
// folder or its index entry: the store's appends ask here first.
#include <filesystem>
#include <string_view>

namespace tarvo::storage::file_store {

void mark_conversation_deleted(const std::filesystem::path& root, std::string_view conversation_id);
bool is_conversation_deleted(const std::filesystem::path& root, std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
