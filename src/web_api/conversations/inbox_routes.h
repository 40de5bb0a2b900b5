#pragma once
// The employee inbox routes: list, unread count, mark one read, mark all read. Signed-in only.
#include <memory>

#include "common/async/task.h"
#include "net/http_server.h"
#include "runtime/employee/inbox_store.h"
#include "web_api/server/api_error.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

struct WebApiState;

// A store over the `employees` folder of the signed-in user's root, or Unprocessable "未登录".
ApiResult<runtime::employee::InboxStore> require_employees_dir(const WebApiState& state);

async::Task<net::ServerResponse> get_inbox(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> get_inbox_unread_count(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request);
async::Task<net::ServerResponse> post_inbox_read(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request);
async::Task<net::ServerResponse> post_inbox_read_all(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request);

}  // namespace tarvo::web_api
