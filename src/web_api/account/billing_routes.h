#pragma once
// The routes that relay the account service for a user: registration and password reset (signed out, no
// credential) and the billing routes of the signed-in account (summary, recharge options, recharge orders,
// usage records). They keep nothing; every call is one request to the service.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "auth/client/billing_records.h"
#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/account/account_routes.h"

namespace tarvo::web_api {

// A page of a cloud list: the query, with its `page` and `size` read as unsigned 32-bit decimals when given.
struct BillingPage {
  nlohmann::json query;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> size;
};
tl::expected<BillingPage, Rejection> read_billing_page(const net::ServerRequest& request);
using PageInput = RouteInputs<ReadBy<&read_billing_page>, 0>;

AccountRouteHandler<BodyValue, 0> post_account_registration;
AccountRouteHandler<BodyValue, 0> post_account_password_reset;
AccountRouteHandler<NoInput, 0> get_account_billing;
AccountRouteHandler<NoInput, 0> get_account_billing_recharge_options;
AccountRouteHandler<ReadBy<&read_billing_page>, 0> get_account_billing_recharge_orders;
AccountRouteHandler<BodyOf<auth::client::CreateRechargeOrderRequest>, 0> post_account_billing_recharge_orders;
AccountRouteHandler<OrderId, 0> get_account_billing_recharge_orders_by_order_id;
AccountRouteHandler<OrderId, 0> post_account_billing_recharge_orders_close;
AccountRouteHandler<ReadBy<&read_billing_page>, 0> get_account_usage;

// A query value read as an unsigned 32-bit decimal: the reason it is not one otherwise.
tl::expected<std::uint32_t, std::string> parse_query_u32(std::string_view text);

}  // namespace tarvo::web_api
