#pragma once
// The account routes: session, profile, billing and the account's cloud views. Called by the versioned API's
// table, in its order.
#include <functional>

namespace tarvo::web_api {

class V1Router;
struct AccountServices;
struct WebServerState;

using AccountServicesSource = std::function<AccountServices(const WebServerState&)>;

// The account services come from `source` per request (none: account_services over the server state).
void register_account_routes(V1Router& table, AccountServicesSource source = {});

}  // namespace tarvo::web_api
