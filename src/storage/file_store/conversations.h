#pragma once
// Pieces of the conversation lifecycle that other store operations share: the index entry that mirrors a
// conversation's metadata, the run lock's file and text, and the default title.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"
#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

inline constexpr std::string_view kDefaultConversationTitle = "新对话";

// id, title, times, archive and pin state, label and project copied; kind from the source; workspaceName
// from the authorised workspace's display name.
ConversationIndexEntry index_entry_from_meta(const ConversationMeta& meta);

// The names of the real folders (not links) in root/conversations, in the listing's order.
Result<std::vector<std::string>> list_conversation_folders(const std::filesystem::path& root);

// conv.json through its backup recovery; a missing conversation is an error like a damaged one.
Result<ConversationMeta> load_conversation_meta(const std::filesystem::path& root,
                                                std::string_view conversation_id);

std::filesystem::path run_lock_path(const std::filesystem::path& root, const ConversationId& conversation_id);
// "<session id>:<whole seconds since 1970>" (0 before 1970), without a line break.
std::string run_lock_text(std::string_view session_id, std::chrono::system_clock::time_point now);

}  // namespace tarvo::storage::file_store
