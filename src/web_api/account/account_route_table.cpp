#include "web_api/account/account_route_table.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "web_api/account/account_cloud_routes.h"
#include "web_api/account/account_routes.h"
#include "web_api/account/billing_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

// The binding of an account handler: its services from `source` per request, after the guards.
template <class Input, std::size_t N, std::convertible_to<std::string_view>... Names>
V1Method account_api(const AccountServicesSource& source, std::string method, std::string name,
                     AccountHandler<Input, N> handler, Names... names) {
  static_assert(N == sizeof...(Names), "one name for each path parameter");
  auto with_services = [source, handler](std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                         RouteInputs<Input, N> in) {
    AccountServices services = source(*state);  // before the state is moved into the call
    return handler(std::move(services), std::move(state), std::move(request), std::move(in));
  };
  return api<Input>(std::move(method), std::move(name), std::move(with_services), names...);
}

}  // namespace

void register_account_routes(V1Router& table, AccountServicesSource source) {
  if (!source) source = account_services;
  table.path("/account", {account_api(source, "GET", "get_account", get_account),
                          account_api(source, "PATCH", "patch_account", patch_account)});
  table.path("/account/billing", {account_api(source, "GET", "get_account_billing", get_account_billing)});
  table.path("/account/billing/recharge-options",
             {account_api(source, "GET", "get_account_billing_recharge_options",
                          get_account_billing_recharge_options)});
  table.path(
      "/account/billing/recharge-orders",
      {account_api(source, "GET", "get_account_billing_recharge_orders", get_account_billing_recharge_orders),
       account_api(source, "POST", "post_account_billing_recharge_orders",
                   post_account_billing_recharge_orders)});
  table.path("/account/billing/recharge-orders/{order_id}",
             {account_api(source, "GET", "get_account_billing_recharge_orders_by_order_id",
                          get_account_billing_recharge_orders_by_order_id)});
  table.path("/account/billing/recharge-orders/{order_id}/acknowledge",
             {account_api(source, "POST", "post_account_billing_recharge_orders_acknowledge",
                          post_account_billing_recharge_orders_acknowledge)});
  table.path("/account/billing/recharge-orders/{order_id}/close",
             {account_api(source, "POST", "post_account_billing_recharge_orders_close",
                          post_account_billing_recharge_orders_close)});
  table.path("/account/models", {account_api(source, "GET", "get_account_models", get_account_models)});
  table.path("/account/password/reset",
             {account_api(source, "POST", "post_account_password_reset", post_account_password_reset)});
  table.path("/account/registration",
             {account_api(source, "POST", "post_account_registration", post_account_registration)});
  table.path("/account/session",
             {account_api(source, "POST", "post_account_session", post_account_session),
              account_api(source, "DELETE", "delete_account_session", delete_account_session)});
  table.path("/account/usage", {account_api(source, "GET", "get_account_usage", get_account_usage)});
  table.path("/account/verification-codes/{method}",
             {account_api(source, "POST", "post_account_verification_codes_by_method",
                          post_account_verification_codes_by_method, "method")});
}

}  // namespace tarvo::web_api
