#pragma once
// The workplace directory route. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_workplace_directory_routes(V1Router& table);

}  // namespace tarvo::web_api
