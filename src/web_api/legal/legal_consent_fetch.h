#pragma once
// The legal-requirement reads of the web API: the signed-in user's GET through the legal-consent client,
// its failures as the cloud's answers (the service's status and message, else 502), and the answer dropped
// when the user scope changed meanwhile. The paths the read routes pass, their values percent-encoded.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// "pending?surface=<surface>&locale=<locale>"
std::string legal_pending_path(std::string_view surface, std::string_view locale);
// "<key>/status?locale=<locale>"
std::string legal_status_path(std::string_view requirement_key, std::string_view locale);

async::Task<ApiResult<nlohmann::json>> fetch_legal_consent(std::shared_ptr<WebApiState> state,
                                                           std::string path);

}  // namespace tarvo::web_api
