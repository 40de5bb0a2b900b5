#pragma once
// What the channels' forwarding tasks read from a host event's payload.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::web_api {

// The member's text when it is a non-empty string; none otherwise.
std::optional<std::string> event_text_member(const nlohmann::json& payload, const char* key);

}  // namespace tarvo::web_api
