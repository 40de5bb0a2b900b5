#include "web_api/managed_runtimes/runtime_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "web_api/http/api_error.h"
#include "web_api/managed_runtimes/runtime_ensure.h"
#include "web_api/managed_runtimes/runtime_status_probe.h"

namespace tarvo::web_api {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

namespace {

constexpr std::uint64_t kMaxKeptVersions = 10;

async::Task<ServerResponse> answer_ensure(StatePtr state, ServerRequest request, const char* trigger,
                                          bool force) {
  auto answer = co_await ensure_managed_runtime(state->api, trigger, force);
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace

std::uint64_t runtime_cleanup_keep_count(std::uint64_t requested) {
  return std::clamp<std::uint64_t>(requested, 1, kMaxKeptVersions);
}

async::Task<ServerResponse> get_runtime(StatePtr state, ServerRequest request) {
  auto answer = co_await load_managed_runtime_status(state->api);
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<ServerResponse> get_runtime_diagnostics(StatePtr state, ServerRequest request) {
  nlohmann::json body = co_await runtime_diagnostics(state->api);
  co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(std::move(body)));
}

async::Task<ServerResponse> post_runtime_ensure(StatePtr state, ServerRequest request) {
  co_return co_await answer_ensure(state, std::move(request), "bootstrap_retry", false);
}

async::Task<ServerResponse> post_runtime_reinstall(StatePtr state, ServerRequest request) {
  co_return co_await answer_ensure(state, std::move(request), "manual_reinstall", true);
}

async::Task<ServerResponse> get_runtime_status(StatePtr state, ServerRequest request) {
  ApiResult<nlohmann::json> answer =
      state->api ? load_runtime_bootstrap_status(*state->api)
                 : tl::unexpected(unprocessable_error("managed runtimes are unavailable"));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<ServerResponse> post_runtime_versions_cleanup(StatePtr state, ServerRequest request,
                                                          RouteInputs<BodyOf<RuntimeCleanupRequest>, 0> in) {
  const std::uint64_t keep = runtime_cleanup_keep_count(in.input.keep_versions);
  auto answer = co_await run_runtime_versions_cleanup(state->api, keep);
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
