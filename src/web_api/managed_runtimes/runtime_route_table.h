#pragma once
// The managed-runtime routes. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_runtime_routes(V1Router& table);

}  // namespace tarvo::web_api
