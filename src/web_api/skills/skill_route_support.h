#pragma once
// What the skill routes share: the signed-in user's folders and the data home they work in, the refusal
// and answer shapes, and the work off the I/O thread.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "storage/current_user_storage.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"
#include "web_api/skills/skill_registry_scan.h"

namespace tarvo::web_api {

struct WebApiState;

// Unprocessable with the message.
ApiResult<nlohmann::json> skill_refusal(std::string message);

// The work's answer, or the failure of the blocking task itself as its error.
template <class T>
ApiResult<T> joined_answer(Result<ApiResult<T>> joined) {
  if (!joined) return tl::unexpected(api_error_from_join(joined.error()));
  return std::move(*joined);
}

net::ServerResponse skill_answer(const WebServerState& state, const net::ServerRequest& request,
                                 const ApiResult<nlohmann::json>& result);

}  // namespace tarvo::web_api
