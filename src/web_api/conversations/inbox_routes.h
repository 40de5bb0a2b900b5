#pragma once
// The employee inbox store of the signed-in user (its routes are declared with the other conversation
// routes).
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "net/http_server.h"
#include "runtime/employee/inbox_store.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

struct WebApiState;

// The inbox query: `employeeId` as text, `limit` a decimal u64 with an optional leading "+".
struct InboxQuery {
  std::optional<std::string> employee_id;
  std::optional<std::uint64_t> limit;
};
tl::expected<InboxQuery, Rejection> inbox_query(const net::ServerRequest& request);
using InboxQueryOf = ReadBy<&inbox_query>;
using InboxQueryInput = RouteInputs<InboxQueryOf, 0>;

// A store over the `employees` folder of the signed-in user's root, or Unprocessable "未登录".
ApiResult<runtime::employee::InboxStore> require_employees_dir(const WebApiState& state);

}  // namespace tarvo::web_api
