#pragma once
// The account routes: session, profile, billing and the account's cloud views. Called by the versioned API's
// table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_account_routes(V1Router& table);

}  // namespace tarvo::web_api
