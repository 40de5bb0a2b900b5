#pragma once
// The diagnostics routes, in their three places of the table. Called by the versioned API's table, in its
// order.
namespace tarvo::web_api {

class V1Router;

// /diagnostics/log-level through /diagnostics/logs/folder
void register_diagnostics_routes(V1Router& table);
// /diagnostics/events
void register_diagnostics_event_routes(V1Router& table);
// /diagnostics/logs
void register_diagnostics_upload_routes(V1Router& table);

}  // namespace tarvo::web_api
