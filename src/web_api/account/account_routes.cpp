#include "web_api/account/account_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/client/account_api.h"
#include "common/async/run_blocking.h"
#include "common/digits.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "connector/im/shared/im_platform_list.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "runtime/mcp/config.h"
#include "runtime/mcp/manager.h"
#include "storage/app_settings.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "documents/preview_capabilities.h"
#include "web_api/account/account_error.h"
#include "web_api/account_owner.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/bootstrap_endpoint.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/browser_event_socket.h"
#include "web_api/http/extractors.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/mcp/mcp_routes.h"
#include "web_api/settings/power_assertion.h"
#include "web_api/user_scope_activation.h"

namespace tarvo::web_api {

namespace {

namespace fs = std::filesystem;
using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

constexpr std::string_view kTarget = "app_lib::web_api::account";

ServerResponse fail_422(const WebServerState& state, const ServerRequest& request, std::string message) {
  return api_json_response(state, request.headers, tl::unexpected(unprocessable_error(std::move(message))));
}

ApiResult<nlohmann::ordered_json> account_view_to_json(const auth::AccountState& view) {
  try {
    return auth::account_state_to_json(view);
  } catch (const std::exception& e) {
    return tl::unexpected(unprocessable_error(e.what()));
  }
}

ServerResponse view_response(const WebServerState& state, const ServerRequest& request,
                             const auth::AccountState& view) {
  return api_ordered_json_response(state, request.headers, account_view_to_json(view));
}

async::Task<void> stop_all_channels(std::function<async::Task<void>(runtime::events::ImPlatform)> stop) {
  for (runtime::events::ImPlatform channel : im_channel_order())
    if (stop) co_await stop(channel);
}

// The wanted keep-awake state: the active account's "imChannelKeepAwakeEnabled", off without a scope or a
// readable settings map.
async::Task<bool> wanted_keep_awake(std::shared_ptr<storage::CurrentUserStorage> user_storage) {
  if (!user_storage) co_return false;
  auto store = user_storage->file_store();
  if (!store) co_return false;
  auto read = [root = store->root()] { return storage::read_app_settings_map(root); };
  auto map = co_await async::run_blocking(std::move(read));
  if (!map) co_return false;
  co_return storage::app_settings_from_map(*map).im_channel_keep_awake_enabled;
}

// Every event socket hears of a sign-in or sign-out at once: one opened for another account then closes.
// The previews handed out so far end with it: no link outlives the account that opened it.
void tell_account_changed(const WebServerState& state) {
  if (state.api)
    if (auto previews = host_services(*state.api).preview_registry) previews->revoke_all();
  state.host_events.emit(kAccountChangedEvent, nlohmann::json::object());
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- the services over the application state ----

async::Task<Status> activate_user_scope(std::shared_ptr<WebApiState> api, std::int64_t tenant_id,
                                        std::int64_t user_id) {
  auto run = [api, tenant_id, user_id] {
    auto home = core(*api).data_home ? core(*api).data_home
                                     : std::make_shared<const fs::path>(core(*api).boot.data_home);
    return run_user_scope_migrations(tenant_id, user_id, core(*api).user_storage, core(*api).file_manager,
                                     home);
  };
  co_return co_await async::run_blocking(std::move(run));
}

}  // namespace

std::vector<runtime::events::ImPlatform> im_channel_order() { return connector::im::shared::im_platforms(); }

std::string_view im_channel_name(runtime::events::ImPlatform channel) { return enum_name(channel); }

AccountServices account_services(const WebServerState& state) {
  AccountServices s;
  s.stop_channel = [](runtime::events::ImPlatform) -> async::Task<void> { co_return; };
  s.restore_channel = [](runtime::events::ImPlatform) -> async::Task<void> { co_return; };
  std::shared_ptr<WebApiState> api = state.api;
  if (!api) {
    s.run_user_scope_migrations = [](std::int64_t, std::int64_t) -> async::Task<Status> {
      co_return fail(kNotSignedInText);
    };
    s.reset_agent_runtime_services = s.clear_agent_runtime_cache = s.schedule_auth_refresh =
        s.close_all_mcp_servers = []() -> async::Task<void> { co_return; };
    s.restore_mcp_servers = []() -> async::Task<Status> { co_return Status(); };
    s.power_assertion = [](bool) -> async::Task<Status> { co_return Status(); };
    s.set_workspace_root = [](fs::path) {};
    return s;
  }
  s.auth = core(*api).boot.auth;
  s.user_storage = core(*api).user_storage;
  s.data_home = core(*api).data_home ? *core(*api).data_home : core(*api).boot.data_home;
  s.stop_channel = [api](runtime::events::ImPlatform platform) { return stop_platform_channel(api, platform); };
  s.restore_channel = [api](runtime::events::ImPlatform platform) { return restore_platform_channel(api, platform); };
  s.run_user_scope_migrations = [api](std::int64_t tenant_id, std::int64_t user_id) {
    return activate_user_scope(api, tenant_id, user_id);
  };
  s.reset_agent_runtime_services = [api] { return reset_agent_runtime_services(api); };
  s.clear_agent_runtime_cache = [api] { return clear_agent_runtime_cache(api); };
  s.schedule_auth_refresh = [api] { return schedule_auth_refresh(api); };
  s.close_all_mcp_servers = [api]() -> async::Task<void> {
    if (host_services(*api).mcp_servers) co_await host_services(*api).mcp_servers->close_all_mcp_servers();
  };
  s.restore_mcp_servers = [api] { return restore_configured_mcp_servers(api); };
  s.power_assertion = [api](bool on) -> async::Task<Status> {
    // A short lock and one send: the worker thread makes the system call.
    if (!host_services(*api).power_assertion) co_return Status();
    co_return power_assertion_worker(*host_services(*api).power_assertion, on);
  };
  s.set_workspace_root = [api](fs::path root) {
    if (core(*api).file_manager) core(*api).file_manager->set_workspace_root_path(std::move(root));
  };
  return s;
}

tl::expected<bool, Rejection> read_fresh_flag(const ServerRequest& request) {
  auto query = query_object(request);
  if (!query) return tl::unexpected(query.error());
  auto it = query->find("fresh");
  if (it == query->end()) return false;
  const std::string value = it->get<std::string>();
  if (value != "true" && value != "false")
    return tl::unexpected(extract_detail::query_failure("fresh: provided string was not `true` or `false`"));
  return value == "true";
}

tl::expected<std::uint64_t, Rejection> read_order_id(const ServerRequest& request) {
  auto raw = path_param(request, "order_id");
  if (!raw) return tl::unexpected(raw.error());
  auto id = parse_order_id(*raw);
  if (!id) return tl::unexpected(Rejection{400, "Invalid URL: Cannot parse `" + *raw + "` to a `u64`"});
  return *id;
}

std::optional<std::uint64_t> parse_order_id(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::optional<std::string> valid_nickname(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  const std::size_t n = scalar_count(trimmed);
  if (n < 1 || n > 100) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// What a sign-out ends of the account signed in, but its stored login: the sign-in over it replaced that.
async::Task<void> end_session_for_sign_in(AccountServices services, StatePtr state) {
  co_await stop_all_channels(services.stop_channel);
  if (services.user_storage) services.user_storage->deactivate();
  // The sign-in's own lines stay nobody's until the new account's scope is active.
  logging::set_active_log_account(std::string(logging::kSigningInLogAccount));
  tell_account_changed(*state);
  co_await services.reset_agent_runtime_services();
  services.set_workspace_root(services.data_home);
  co_await services.clear_agent_runtime_cache();
  co_await services.close_all_mcp_servers();
}

}  // namespace

// ---- POST /account/session ----

async::Task<ServerResponse> post_account_session(AccountServices services, StatePtr state,
                                                 ServerRequest request,
                                                 RouteInputs<BodyOf<AccountLoginRequest>, 0> in) {
  const AccountLoginRequest& body = in.input;

  const std::string username(unicode::trim(body.username));
  if (username.empty() || body.password.empty()) co_return fail_422(*state, request, "请输入用户名和密码");
  if (!services.auth) co_return fail_422(*state, request, kNotSignedInText);

  auto before = co_await services.auth->current_account_ids();
  // Until the account signing in is known (its scope is activated below), the lines of the sign-in are
  // nobody's to hand out: neither the previous account's nor the machine's.
  logging::set_active_log_account(std::string(logging::kSigningInLogAccount));
  auto login = co_await services.auth->login(username, body.password);
  if (!login) {
    logging::set_active_log_account(active_account_owner(services.user_storage.get()));
    co_return fail_422(*state, request, login.error().message());
  }

  // Another account's session ends first, exactly as its sign-out ends it (its channels, its scope and with
  // it every handle of its work, its pages' sockets and preview links, its runtimes and servers), so that
  // nothing of it runs on into the new account's scope or is written under it.
  const std::pair<std::int64_t, std::int64_t> now_ids{login->tenant.id, login->user.id};
  if (before && *before != now_ids) co_await end_session_for_sign_in(services, state);

  if (auto scoped = co_await services.run_user_scope_migrations(login->tenant.id, login->user.id); !scoped) {
    logging::set_active_log_account(active_account_owner(services.user_storage.get()));
    co_return fail_422(*state, request, scoped.error().message());
  }
  co_await services.reset_agent_runtime_services();
  co_await services.clear_agent_runtime_cache();
  co_await services.close_all_mcp_servers();
  if (auto restored = co_await services.restore_mcp_servers(); !restored)
    co_return fail_422(*state, request, restored.error().message());

  auth::AccountState view;
  view.logged_in = true;
  view.user = login->user;
  view.tenant = login->tenant;
  view.models = std::move(login->models);
  auto answer = account_view_to_json(view);
  if (!answer) co_return api_json_response(*state, request.headers, tl::unexpected(answer.error()));

  const bool keep_awake = co_await wanted_keep_awake(services.user_storage);
  if (auto set = co_await services.power_assertion(keep_awake); !set)
    co_return fail_422(*state, request, set.error().message());

  for (runtime::events::ImPlatform channel : im_channel_order()) co_await services.restore_channel(channel);
  tell_account_changed(*state);
  co_return api_ordered_json_response(*state, request.headers, *answer);
}

// ---- DELETE /account/session ----

async::Task<ServerResponse> delete_account_session(AccountServices services, StatePtr state,
                                                   ServerRequest request, RouteInputs<NoInput, 0>) {
  co_await stop_all_channels(services.stop_channel);
  auth::LogoutOutcome outcome;
  if (services.auth) outcome = co_await services.auth->logout();
  if (services.user_storage) services.user_storage->deactivate();
  tell_account_changed(*state);
  co_await services.reset_agent_runtime_services();
  if (auto off = co_await services.power_assertion(false); !off)
    co_return fail_422(*state, request, off.error().message());
  services.set_workspace_root(services.data_home);
  co_await services.clear_agent_runtime_cache();
  co_await services.close_all_mcp_servers();
  // Answering success here would hide that the next start signs the user in again.
  if (!outcome.stored_login_removed) {
    TLOG_WARN(kTarget, "[web-api] sign-out kept the stored login on disk");
    co_return fail_422(*state, request, "已退出登录，但无法删除本机保存的登录状态");
  }
  co_return api_json_response(*state, request.headers, nlohmann::json(nullptr));
}

// ---- GET /account ----

async::Task<ServerResponse> get_account(AccountServices services, StatePtr state, ServerRequest request,
                                        RouteInputs<FreshFlag, 0> in) {
  const bool fresh = in.input;
  if (!services.auth) co_return view_response(*state, request, auth::AccountState{});
  if (!fresh) {
    auth::AccountState view = co_await services.auth->current_account_info();
    if (view.logged_in) co_await services.schedule_auth_refresh();
    co_return view_response(*state, request, view);
  }

  auto ids = co_await services.auth->current_account_ids();
  if (!ids) co_return fail_422(*state, request, kNotSignedInText);
  auto key = co_await services.auth->get_session_key();
  if (!key) co_return fail_422(*state, request, key.error().message());
  auto profile = co_await auth::client::get_profile(services.auth->http_client(), *key);
  if (!profile) co_return fail_422(*state, request, profile.error().message());
  auto after = co_await services.auth->current_account_ids();
  const std::pair<std::int64_t, std::int64_t> profile_ids{profile->second.id, profile->first.id};
  if (!after || *after != *ids || profile_ids != *ids)
    co_return fail_422(*state, request, "登录状态已变更，请重试");

  auth::AccountState view;
  view.logged_in = true;
  view.user = auth::user_info_from_auth(profile->first);
  view.tenant = auth::tenant_info_from_auth(profile->second);
  co_return view_response(*state, request, view);
}

// ---- PATCH /account ----

async::Task<ServerResponse> patch_account(AccountServices services, StatePtr state, ServerRequest request,
                                          RouteInputs<BodyOf<AccountProfileRequest>, 0> in) {
  auto name = valid_nickname(in.input.name);
  if (!name) co_return fail_422(*state, request, "昵称长度应为 1–100 个字符");
  if (!services.auth) co_return fail_422(*state, request, kNotSignedInText);
  auto updated = co_await services.auth->update_personal_profile(std::move(*name));
  if (!updated) co_return fail_422(*state, request, updated.error().message());
  co_return view_response(*state, request, *updated);
}

// ---- POST /account/billing/recharge-orders/{order_id}/acknowledge ----

async::Task<ServerResponse> post_account_billing_recharge_orders_acknowledge(AccountServices services,
                                                                             StatePtr state,
                                                                             ServerRequest request,
                                                                             OrderInput in) {
  if (!services.auth)
    co_return api_json_response(
        *state, request.headers,
        tl::unexpected(api_error_from_account_error(auth::client::AuthError::session_required(kNotSignedInText))));
  auto key = co_await services.auth->get_session_key();
  if (!key)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(api_error_from_account_error(key.error())));
  auto acknowledged = co_await auth::client::acknowledge_recharge_order(services.auth->http_client(), *key, in.input);
  if (!acknowledged)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(api_error_from_account_error(acknowledged.error())));
  co_return api_json_response(*state, request.headers, nlohmann::json{{"acknowledged", true}});
}

}  // namespace tarvo::web_api
