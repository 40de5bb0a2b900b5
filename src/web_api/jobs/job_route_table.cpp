/*
 * Binds GET /jobs/{job_id} to get_jobs_by_job_id, with the path's job_id as the handler's single
 * parameter.
 */
#include "web_api/jobs/job_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/jobs/job_routes.h"

namespace tarvo::web_api {

void register_job_routes(V1Router& table) {
  table.path("/jobs/{job_id}", {api("GET", "get_jobs_by_job_id", get_jobs_by_job_id, "job_id")});
}

}  // namespace tarvo::web_api
