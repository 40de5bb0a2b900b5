#include "web_api/expert_teams/expert_team_routes.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json.h"
#include "common/program_version.h"
#include "server/catalogs/expert_team_templates/expert_team_catalog.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/jobs/job_routes.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_expert_team_templates(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request) {
  // Reading and parsing every cached file is file work: off the I/O thread, the answer's text with it.
  auto list = [root = server::catalogs::expert_team_templates::expert_team_templates_cache_dir(boot_data_home_or_default(state->api.get()))] {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& snapshot : server::catalogs::expert_team_templates::list_expert_team_templates(root))
      answer.push_back(server::catalogs::expert_team_templates::expert_team_template_to_json(snapshot));
    return to_json_text(answer);
  };
  auto text = co_await async::run_blocking(std::move(list));
  // The six members keep their declared order: the body is the ordered text, not a re-sorted value.
  co_return api_json_text_response(*state, request.headers,
                                   std::move(text).map_error(api_error_from_general_error));
}

async::Task<JobOutcome> refresh_expert_team_templates_job(std::shared_ptr<WebApiState> state) {
  server::catalogs::expert_team_templates::ExpertTeamSyncOptions options;
  options.auth = core(*state).boot.auth;
  options.data_home = boot_data_home_or_default(*state);
  options.beta_build = is_beta_version();
  auto outcome = co_await server::catalogs::expert_team_templates::refresh_expert_team_templates(std::move(options));
  if (!outcome) co_return tl::unexpected(outcome.error().message());
  co_return nlohmann::json(*outcome);
}

async::Task<void> sync_expert_team_templates(std::string job_id, std::string kind,
                                             std::shared_ptr<WebApiState> state) {
  co_await mark_job_running(state, job_id);
  JobOutcome outcome = co_await refresh_expert_team_templates_job(state);
  co_await finish_job(state, std::move(job_id), std::move(kind), std::move(outcome));
}

async::Task<net::ServerResponse> post_expert_team_templates_sync(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request) {
  auto run = [](std::shared_ptr<WebApiState> api) -> JobWork { return [api] { return refresh_expert_team_templates_job(api); }; };
  co_return co_await start_job_response(std::move(state), std::move(request), kExpertTeamTemplateSyncJobKind, std::move(run));
}

}  // namespace tarvo::web_api
