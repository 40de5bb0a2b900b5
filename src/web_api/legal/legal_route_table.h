#pragma once
// The legal-requirement routes (legal_routes). Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

void register_legal_routes(V1Router& table);

}  // namespace tarvo::web_api
