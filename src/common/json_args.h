#pragma once
// The argument objects that route handlers build for the operations behind them ({"id": ..., "request":
// {...}}), read with the texts the web API answers when a member is missing or of the wrong kind. Shared by
// the web API's request helpers and the runtime operations that take such an object.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo {

// A copy of the member "request" when `args` is an object and that member is an object; otherwise the
// error "缺少或无效的 request 参数".
Result<nlohmann::json> require_request_object(const nlohmann::json& args);

// A copy of the member's text when `args` is an object and the member is a string; otherwise the error
// "缺少或无效的 " + key + " 参数".
Result<std::string> require_string_arg(const nlohmann::json& args, std::string_view key);

}  // namespace tarvo
