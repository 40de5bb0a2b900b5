#pragma once
// The /local-files routes. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

// /local-files/clipboard through /local-files/save-as
void register_local_files_routes(V1Router& table);

}  // namespace tarvo::web_api
