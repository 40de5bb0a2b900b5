#pragma once
// Where a conversation's running turn records its stage: <user root>/turn_stages/<conversation id>.json.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::runtime::chat {

// None for an id that is not one plain file-name segment (empty, ".", "..", or holding "/", "\", ":" or
// NUL): the web API passes ids straight from URLs, and such an id would name a file outside turn_stages.
std::optional<std::filesystem::path> turn_stage_path(const std::filesystem::path& user_root,
                                                     std::string_view conversation_id);

}  // namespace tarvo::runtime::chat
