#include "web_api/channels/event_fields.h"

namespace tarvo::web_api {

std::optional<std::string> event_text_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tarvo::web_api
