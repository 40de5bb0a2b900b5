#include "web_api/workplace_directory/workplace_directory_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/workplace_directory/workplace_directory_routes.h"

namespace tarvo::web_api {

void register_workplace_directory_routes(V1Router& table) {
  table.path("/workplace-directory", {api<DirectoryQuery>("GET", "get_workplace_directory", get_workplace_directory)});
}

}  // namespace tarvo::web_api
