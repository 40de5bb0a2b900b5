#include "web_api/expert_teams/expert_team_route_table.h"

#include "web_api/expert_teams/expert_team_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_expert_team_routes(V1Router& table) {
  table.path("/expert-team-templates", {api("GET", "get_expert_team_templates", get_expert_team_templates)});
  table.path("/expert-team-templates/sync",
             {api("POST", "post_expert_team_templates_sync", post_expert_team_templates_sync)});
}

}  // namespace tarvo::web_api
