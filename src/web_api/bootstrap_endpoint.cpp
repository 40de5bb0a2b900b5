#include "web_api/bootstrap_endpoint.h"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "auth/tenant_user.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "logging/log_span_executor.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(60);
constexpr const char* kDefaultWorkspaceName = "默认工作区";

// The last component under the Windows path rules (both separators; a drive prefix is no component).
std::optional<std::string> last_component(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  std::string part = path.substr(start, end - start);
  if (start == 0 && part.size() >= 2 && part[1] == ':' &&
      ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
    part = part.substr(2);  // "C:" or "C:name" (drive-relative)
  }
  if (part.empty() || part == "." || part == "..") return std::nullopt;
  return part;
}

}  // namespace

nlohmann::ordered_json default_workspace_value(const std::optional<std::string>& workspace_path) {
  if (!workspace_path || unicode::trim(*workspace_path).empty()) return nullptr;
  std::string display = kDefaultWorkspaceName;
  if (auto part = last_component(*workspace_path);
      part && unicode::is_valid_utf8(*part) && !unicode::trim(*part).empty())
    display = *part;
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = "configured";
  value["displayName"] = display;
  return value;
}

async::Task<void> schedule_auth_refresh(std::shared_ptr<WebApiState> state) {
  auto throttle = host_services(*state).auth_refresh;
  std::shared_ptr<auth::AuthManager> manager = core(*state).boot.auth;
  async::Executor ex = logging::with_span(logging::current_span(), co_await boost::asio::this_coro::executor);
  auto guard = co_await throttle->mutex.lock();
  const auto now = throttle->now();
  if (throttle->stopped || (throttle->last_started && now - *throttle->last_started < kRefreshInterval))
    co_return;
  throttle->last_started = now;
  if (!manager) co_return;
  // Kept, so that the server's stop ends it: a refresh left running outlived the runtime it waited on.
  throttle->running = async::spawn(ex, [manager]() -> async::Task<void> {
    (void)co_await manager->refresh_auth_info();  // failures are logged by the refresh itself
  });
}

async::Task<void> stop_auth_refresh(std::shared_ptr<WebApiState> state) {
  auto throttle = host_services(*state).auth_refresh;
  std::optional<async::TaskHandle> running;
  {
    auto guard = co_await throttle->mutex.lock();
    throttle->stopped = true;
    running = std::exchange(throttle->running, std::nullopt);
  }
  if (!running) co_return;
  running->abort();
  (void)co_await running->join();  // an aborted refresh ends with the abort's error
}

async::Task<net::ServerResponse> get_bootstrap(std::shared_ptr<WebServerState> state,
                                               net::ServerRequest request) {
  const auto request_id = request_id_from_headers(request.headers);
  if (!is_trusted_origin(request.headers, *state))
    co_return error_message_response(403, *state, request.headers, "origin forbidden");

  auto api = state->api;
  auth::AccountState account;
  if (api && core(*api).boot.auth) account = co_await core(*api).boot.auth->current_account_info();
  if (api && account.logged_in) co_await schedule_auth_refresh(api);

  std::optional<std::string> workspace_path;
  std::shared_ptr<storage::file_store::FileStore> store;
  if (api && core(*api).store_resolver)
    store = core(*api).store_resolver->file_store();
  else if (api)
    store = core(*api).boot.root_store;
  if (store) {
    // A read failure counts as no setting, without a log line.
    auto read = [store] { return store->get_config_value("workspacePath"); };
    auto value = co_await async::run_blocking(std::move(read));
    if (value && *value) workspace_path = std::move(**value);
  }

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["apiVersion"] = "v1";
  body["eventVersion"] = "v1";
  body["appVersion"] = std::string(kProgramVersion);
  body["auth"] = auth::account_state_to_json(account);
  body["defaultWorkspace"] = default_workspace_value(workspace_path);
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::object();
  capabilities["browserNativeAdapter"] = false;
  capabilities["backgroundJobs"] = true;
  // Whether a sign-in has a cloud to go to: without one the page says so instead of asking, so the
  // refusal every such sign-in meets never shows as a failed request.
  const auto cloud = auth::resolve_cloud_base_urls(is_beta_version());
  capabilities["cloudConfigured"] = !unicode::trim(cloud.tenant).empty() && !unicode::trim(cloud.ops).empty();
  body["capabilities"] = std::move(capabilities);

  auto response = cors_status_response(200, *state, request.headers, body.dump());
  response.headers.set("content-type", "application/json");
  co_return with_request_id(std::move(response), request_id);
}

}  // namespace tarvo::web_api
