#pragma once
// The two listings of the conversation index: the conversations shown in the list and the archived ones.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::storage::file_store {

// Unarchived conversations with their titles cleaned of tool-call markup: pinned first, then `updatedAt`
// descending (texts compared as bytes), file order on ties.
Result<std::vector<nlohmann::json>> list_conversation_summaries(const std::filesystem::path& root);
// The same list as the JSON array text the compact writer makes of it, written without building the values:
// the list route's answer over thousands of conversations.
Result<std::string> list_conversation_summaries_text(const std::filesystem::path& root);
// The same text shared with the list kept for repeated requests, so that an answer of megabytes is sent
// from it without a copy.
Result<std::shared_ptr<const std::string>> list_conversation_summaries_shared(const std::filesystem::path& root);

// A conversation of the list picked by its kind and shown title.
struct ListedTitle {
  std::string id;
  std::string title;  // as the list shows it
};
// The user-made conversations of the list whose shown title starts with one of `prefixes`, in list order:
// what a pass over a few of them needs, without building the summaries of all the others.
Result<std::vector<ListedTitle>> find_listed_user_titles(const std::filesystem::path& root,
                                                         std::span<const std::string_view> prefixes);

// Archived conversations {id, title (as stored), updatedAt, isArchived}, `updatedAt` descending.
Result<std::vector<nlohmann::json>> list_archived_conversations(const std::filesystem::path& root);

}  // namespace tarvo::storage::file_store
