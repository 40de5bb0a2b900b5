#pragma once
// The conversations deleted from a store root while this process runs. A writer that was still busy with a
// conversation when it was deleted (a streaming turn, the message write queue) must not bring back its
// folder or its index entry: the store's appends ask here first. A conversation installed again under the
// same id (the sync replacing, restoring or splitting it) is live from then on and leaves the set.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvo::storage::file_store {

void mark_conversation_deleted(const std::filesystem::path& root, std::string_view conversation_id);
void unmark_conversation_deleted(const std::filesystem::path& root, std::string_view conversation_id);
bool is_conversation_deleted(const std::filesystem::path& root, std::string_view conversation_id);
// How often the id was installed again after a deletion in this run: a holder of an older count (a queue
// that refused the conversation once it was deleted) knows that it lives again. Touches the disk only at
// the first call for a root.
std::uint64_t conversation_reinstall_count(const std::filesystem::path& root, std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
