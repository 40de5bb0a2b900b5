#pragma once
// The account routes: sign-in and sign-out (POST and DELETE /account/session), the account view and the
// nickname change (GET and PATCH /account) and the recharge-order acknowledgement. Signing in and out brings
// up and takes down what runs for the account; the handlers reach those services through AccountServices,
// so a test (or a host with more of them) can hand in its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "common/result.h"
#include "net/http_server.h"
#include "runtime/events/pending_item.h"
#include "web_api/account/account_route_table.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

// The order in which sign-in restores and sign-out stops the channels: the platforms' list.
std::vector<runtime::events::ImPlatform> im_channel_order();
std::string_view im_channel_name(runtime::events::ImPlatform channel);  // "dingtalk", "feishu", ...

struct AccountServices {
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;  // none: no scope can be active
  std::filesystem::path data_home;
  // Activates and migrates the account's scope and writes its markers.
  std::function<async::Task<Status>(std::int64_t tenant_id, std::int64_t user_id)> run_user_scope_migrations;
  std::function<async::Task<void>()> reset_agent_runtime_services;
  std::function<async::Task<void>()> clear_agent_runtime_cache;
  // Starts at most one background account refresh a minute; returns once it has decided.
  std::function<async::Task<void>()> schedule_auth_refresh;
  std::function<async::Task<void>()> close_all_mcp_servers;
  std::function<async::Task<Status>()> restore_mcp_servers;
  // The keep-awake request on or off.
  std::function<async::Task<Status>(bool on)> power_assertion;
  std::function<async::Task<void>(runtime::events::ImPlatform)> stop_channel;
  std::function<async::Task<void>(runtime::events::ImPlatform)> restore_channel;
  std::function<void(std::filesystem::path root)> set_workspace_root;
};

// The services over the server's application state; the channels stop and restore through each platform's
// lifecycle operations, under its lifecycle lock.
AccountServices account_services(const WebServerState& state);

// The bodies of POST /account/session and PATCH /account.
struct AccountLoginRequest {
  std::string username;
  std::string password;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AccountLoginRequest", field("username", &AccountLoginRequest::username),
                         field("password", &AccountLoginRequest::password))
        .accept_array();
  }
};

struct AccountProfileRequest {
  std::string name;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AccountProfileRequest", field("name", &AccountProfileRequest::name));
  }
};

// GET /account's `fresh`: "true" or "false" when given, refused as the router refuses a query otherwise.
tl::expected<bool, Rejection> read_fresh_flag(const net::ServerRequest& request);
using FreshFlag = ReadBy<&read_fresh_flag>;
// The {order_id} of the path as an unsigned 64-bit decimal (parse_order_id), else 400 "Invalid URL: ...".
tl::expected<std::uint64_t, Rejection> read_order_id(const net::ServerRequest& request);
using OrderId = ReadBy<&read_order_id>;
using OrderInput = RouteInputs<OrderId, 0>;

// An account handler: the services of the request first, then the state, the request and its checked inputs.
// (`AccountRouteHandler<BodyOf<T>, 0> post_things;` declares one in a line.)
template <class Input, std::size_t N>
using AccountRouteHandler = async::Task<net::ServerResponse>(AccountServices, std::shared_ptr<WebServerState>,
                                                             net::ServerRequest, RouteInputs<Input, N>);
template <class Input, std::size_t N>
using AccountHandler = AccountRouteHandler<Input, N>*;

AccountRouteHandler<BodyOf<AccountLoginRequest>, 0> post_account_session;
AccountRouteHandler<NoInput, 0> delete_account_session;
AccountRouteHandler<FreshFlag, 0> get_account;
AccountRouteHandler<BodyOf<AccountProfileRequest>, 0> patch_account;
AccountRouteHandler<OrderId, 0> post_account_billing_recharge_orders_acknowledge;

// A path parameter read as an unsigned 64-bit decimal ("+" allowed in front): none for anything else.
std::optional<std::uint64_t> parse_order_id(std::string_view text);
// The nickname trimmed of Unicode White_Space, when 1 to 100 scalar values remain.
std::optional<std::string> valid_nickname(std::string_view name);

}  // namespace tarvo::web_api
