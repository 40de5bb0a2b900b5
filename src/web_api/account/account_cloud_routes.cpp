#include "web_api/account/account_cloud_routes.h"

#include <nlohmann/json.hpp>

#include "auth/account_refresh.h"
#include "auth/auth_manager.h"
#include "auth/client/billing_api.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

ServerResponse refused(const WebServerState& state, const ServerRequest& request, std::string message) {
  return api_json_response(state, request.headers, tl::unexpected(unprocessable_error(std::move(message))));
}

// The method is judged before the identifier: an unknown method is refused even without one.
std::optional<std::string> verification_refusal(const std::string& method, std::string_view identifier) {
  if (method != "phone" && method != "email") return "验证码发送方式无效";
  if (identifier.empty()) return method == "phone" ? "请输入手机号" : "请输入邮箱";
  return std::nullopt;
}

}  // namespace

async::Task<ServerResponse> get_account_models(AccountServices services, StatePtr state,
                                               ServerRequest request, RouteInputs<NoInput, 0>) {
  if (!services.auth) co_return refused(*state, request, kNotSignedInText);
  auto models = co_await services.auth->get_available_models();
  if (!models) co_return refused(*state, request, models.error().message());
  co_return api_json_response(*state, request.headers,
                              nlohmann::json(auth::available_models_to_json(*models)));
}

async::Task<ServerResponse> post_account_verification_codes_by_method(AccountServices services,
                                                                      StatePtr state, ServerRequest request,
                                                                      VerificationCodeInput in) {
  const auto& [method] = in.params;
  const std::string identifier(unicode::trim(in.input.identifier));
  if (auto refusal = verification_refusal(method, identifier)) co_return refused(*state, request, *refusal);
  if (!services.auth) co_return refused(*state, request, "账户服务不可用");
  auto sent = co_await auth::client::send_verification_code(services.auth->http_client(), method, identifier);
  // The service's status and retry wait stay out of the answer: its user message alone.
  if (!sent) co_return refused(*state, request, sent.error().message());
  co_return api_json_response(*state, request.headers, nlohmann::json(nullptr));
}

}  // namespace tarvo::web_api
