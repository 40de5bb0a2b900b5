#pragma once
// Where a conversation's running turn records its stage: <user root>/turn_stages/<conversation id>.json.
#include <filesystem>
#include <string_view>

namespace tarvo::runtime {

// The id is joined as it stands: callers pass one plain path segment.
std::filesystem::path turn_stage_path(const std::filesystem::path& user_root,
                                      std::string_view conversation_id);

}  // namespace tarvo::runtime
