#pragma once
// The expert team template routes: GET /expert-team-templates answers the cached snapshots; POST
// /expert-team-templates/sync starts (or answers the running) background sync of the cache.
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kExpertTeamTemplateSyncJobKind = "expert-team-template-sync";

RouteHandler get_expert_team_templates;
RouteHandler post_expert_team_templates_sync;
// The sync job's work: the refresh of the cache, its count written or the failure's outermost text.
async::Task<JobOutcome> refresh_expert_team_templates_job(std::shared_ptr<WebApiState> state);
// The sync's job body as one task: "running", the refresh, then its end (start_background_job runs the
// same steps for the route).
async::Task<void> sync_expert_team_templates(std::string job_id, std::string kind,
                                             std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
