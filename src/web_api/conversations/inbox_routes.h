#pragma once
// The employee inbox store of the signed-in user (its routes are declared with the other conversation
// routes).
#include "runtime/employee/inbox_store.h"
#include "web_api/server/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// A store over the `employees` folder of the signed-in user's root, or Unprocessable "未登录".
ApiResult<runtime::employee::InboxStore> require_employees_dir(const WebApiState& state);

}  // namespace tarvo::web_api
