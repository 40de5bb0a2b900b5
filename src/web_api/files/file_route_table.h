#pragma once
// The conversation file and workspace routes and the previews. Called by the versioned
// API's table, in its order.
namespace tarvo::web_api {

class V1Router;

// /previews/{capability}/{*path}
void register_preview_routes(V1Router& table);
// /conversations/{conversation_id}/files/... and /conversations/{conversation_id}/workspace...
void register_file_routes(V1Router& table);

}  // namespace tarvo::web_api
