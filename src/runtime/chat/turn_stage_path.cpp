/*
 * Maps a conversation id to its JSON file, refusing ids that would not stay a single plain file
 * name.
 */
#include "runtime/chat/turn_stage_path.h"

#include <string>

namespace tarvo::runtime::chat {

std::optional<std::filesystem::path> turn_stage_path(const std::filesystem::path& user_root,
                                                     std::string_view conversation_id) {
  if (conversation_id.empty() || conversation_id == "." || conversation_id == "..") return std::nullopt;
  // The explicit length 4 keeps the zero byte in the set; a plain literal would end before it.
  if (conversation_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  return user_root / "turn_stages" / (std::string(conversation_id) + ".json");
}

}  // namespace tarvo::runtime::chat
