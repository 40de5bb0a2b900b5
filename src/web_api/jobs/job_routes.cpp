/*
 * Answers with job records as JSON: one handler looks a job up by id, and a shared helper starts
 * or joins a job for the sync routes. Both go through the job table and return the record as it
 * stood at that moment, without waiting for the work to end.
 */
#include "web_api/jobs/job_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_jobs_by_job_id(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  std::optional<JobRecord> record;
  // Without an application state the record stays empty, so the answer is the same as for an
  // unknown id.
  if (state->api) record = co_await find_job(state->api, std::move(in.params[0]));
  if (!record)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(unprocessable_error(kUnknownJobMessage)));
  co_return api_json_response(*state, request.headers, job_response(*record));
}

async::Task<net::ServerResponse> start_job_response(std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                                    std::string kind,
                                                    std::function<JobWork(std::shared_ptr<WebApiState>)> run) {
  std::shared_ptr<WebApiState> api = state->api;
  if (!api) co_return api_json_response(*state, request.headers, tl::unexpected(not_signed_in_error()));
  // run(api) is evaluated before the registry is consulted, even when a running job is then
  // joined, so run may only build the work, not begin it.
  JobRecord record = co_await start_background_job(api, std::move(kind), run(api));
  co_return api_json_response(*state, request.headers, job_response(record));
}

}  // namespace tarvo::web_api
