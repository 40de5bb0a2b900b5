#pragma once
// The log target of the chat runtime host's operations.
#include <string_view>

namespace tarvo::server::turn_host {

inline constexpr std::string_view kChatRuntimeLogTarget = "app_lib::server::chat_runtime";

}  // namespace tarvo::server::turn_host
