#pragma once
// The run routes. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_run_routes(V1Router& table);

}  // namespace tarvo::web_api
