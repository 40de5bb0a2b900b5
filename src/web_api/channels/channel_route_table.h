#pragma once
// The IM channel routes. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_channel_routes(V1Router& table);

}  // namespace tarvo::web_api
