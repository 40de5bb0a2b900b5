// POST /prompt-optimizations and POST /conversations/{conversation_id}/prompt-optimizations: the unsent draft
// rewritten by one model call. The table's guards have read the body and checked the origin; the answer
// never carries the cause of a failure, which goes to the log with its scope.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "llm/gateway_auth.h"
#include "runtime/chat/prompt_optimization.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/conversation_routes.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace {

runtime::chat::PromptOptimizationServices rewrite_services(const WebServerState& state) {
  runtime::chat::PromptOptimizationServices services;
  if (!state.api) return services;
  services.store = resolve_store(*state.api);
  services.master_key = core(*state.api).boot.master_key;
  // The account's session keys are the credential; no run is registered, so no stop reaches the call.
  if (core(*state.api).boot.auth) services.gateway.auth = llm::auth_session_keys(core(*state.api).boot.auth);
  return services;
}

async::Task<net::ServerResponse> answer_rewrite(std::shared_ptr<WebServerState> state,
                                                net::HttpHeaders headers, std::string draft,
                                                std::optional<std::string> conversation_id) {
  using runtime::chat::PromptOptimizationFailure;
  auto rewritten = co_await runtime::chat::optimize_prompt(rewrite_services(*state), std::move(draft),
                                                           std::move(conversation_id));
  ApiResult<nlohmann::json> answer;
  if (rewritten)
    answer = nlohmann::json{{"markdown", std::move(*rewritten)}};
  else if (rewritten.error() == PromptOptimizationFailure::BlankDraft)
    answer = tl::unexpected(unprocessable_error("输入内容不能为空"));
  else
    answer = tl::unexpected(ApiError::with_status("输入优化失败", "prompt_optimization_failed", 502));
  co_return api_json_response(*state, headers, answer);
}

}  // namespace

async::Task<net::ServerResponse> post_prompt_optimizations(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<PromptOptimizationRequest>, 0> in) {
  co_return co_await answer_rewrite(std::move(state), std::move(request.headers),
                                    std::move(in.input.markdown), std::nullopt);
}

async::Task<net::ServerResponse> post_conversations_prompt_optimizations(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<PromptOptimizationRequest>, 1> in) {
  // The id is checked as a safe path segment inside the rewrite, whose failure answer it then takes.
  co_return co_await answer_rewrite(std::move(state), std::move(request.headers),
                                    std::move(in.input.markdown), std::move(in.params[0]));
}

}  // namespace tarvo::web_api
