#include "runtime/chat/turn_stage_path.h"

#include <string>

namespace tarvo::runtime {

std::filesystem::path turn_stage_path(const std::filesystem::path& user_root,
                                      std::string_view conversation_id) {
  return user_root / "turn_stages" / (std::string(conversation_id) + ".json");
}

}  // namespace tarvo::runtime
