#include "web_api/account/account_route_table.h"

#include "web_api/account/account_cloud_routes.h"
#include "web_api/account/account_routes.h"
#include "web_api/account/billing_routes.h"
#include "web_api/server/v1_router.h"

namespace tarvo::web_api {

void register_account_routes(V1Router& table) {
  table.path("/account", {bound("GET", "get_account", account_route(get_account)),
                          bound("PATCH", "patch_account", account_route(patch_account))});
  table.path("/account/billing", {bound("GET", "get_account_billing", account_route(get_account_billing))});
  table.path("/account/billing/recharge-options",
             {bound("GET", "get_account_billing_recharge_options",
                    account_route(get_account_billing_recharge_options))});
  table.path("/account/billing/recharge-orders",
             {bound("GET", "get_account_billing_recharge_orders",
                    account_route(get_account_billing_recharge_orders)),
              bound("POST", "post_account_billing_recharge_orders",
                    account_route(post_account_billing_recharge_orders))});
  table.path("/account/billing/recharge-orders/{order_id}",
             {bound("GET", "get_account_billing_recharge_orders_by_order_id",
                    account_route(get_account_billing_recharge_orders_by_order_id))});
  table.path("/account/billing/recharge-orders/{order_id}/acknowledge",
             {bound("POST", "post_account_billing_recharge_orders_acknowledge",
                    account_route(post_account_billing_recharge_orders_acknowledge))});
  table.path("/account/billing/recharge-orders/{order_id}/close",
             {bound("POST", "post_account_billing_recharge_orders_close",
                    account_route(post_account_billing_recharge_orders_close))});
  table.path("/account/models", {bound("GET", "get_account_models", account_route(get_account_models))});
  table.path("/account/password/reset",
             {bound("POST", "post_account_password_reset", account_route(post_account_password_reset))});
  table.path("/account/registration",
             {bound("POST", "post_account_registration", account_route(post_account_registration))});
  table.path("/account/session",
             {bound("POST", "post_account_session", account_route(post_account_session)),
              bound("DELETE", "delete_account_session", account_route(delete_account_session))});
  table.path("/account/usage", {bound("GET", "get_account_usage", account_route(get_account_usage))});
  table.path("/account/verification-codes/{method}",
             {bound("POST", "post_account_verification_codes_by_method",
                    account_route(post_account_verification_codes_by_method))});
}

}  // namespace tarvo::web_api
