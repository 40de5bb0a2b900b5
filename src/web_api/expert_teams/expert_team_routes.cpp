#include "web_api/expert_teams/expert_team_routes.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/json.h"
#include "common/program_version.h"
#include "server/expert_team_templates/expert_team_catalog.h"
#include "storage/tarvo_home.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/jobs/job_table.h"
#include "web_api/server/api_error.h"

namespace tarvo::web_api {

namespace {

namespace fs = std::filesystem;

fs::path data_home_of(const WebServerState& state) {
  if (state.api && !core(*state.api).boot.data_home.empty()) return core(*state.api).boot.data_home;
  return storage::data_home_dir();
}

}  // namespace

async::Task<net::ServerResponse> get_expert_team_templates(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request) {
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  // Reading and parsing every cached file is file work: off the I/O thread, the answer's text with it.
  auto list = [root = server::expert_team_templates_cache_dir(data_home_of(*state))] {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& snapshot : server::list_expert_team_templates(root))
      answer.push_back(server::expert_team_template_to_json(snapshot));
    return to_json_text(answer);
  };
  auto text = co_await async::run_blocking(std::move(list));
  if (!text)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(api_error_from_general_error(text.error())));
  // The six members keep their declared order: the body is the ordered text, not a re-sorted value.
  net::ServerResponse response = api_json_response(*state, request.headers, nlohmann::json(nullptr));
  response.body = std::move(*text);
  co_return response;
}

async::Task<void> sync_expert_team_templates(std::string job_id, std::string kind,
                                             std::shared_ptr<WebApiState> state) {
  JobTable& table = *host_services(*state).job_table;
  std::optional<JobRecord> running;
  {
    auto guard = co_await table.mutex.lock();
    if (auto it = table.jobs.find(job_id); it != table.jobs.end()) {
      it->second.status = "running";
      it->second.started_at = std::chrono::system_clock::now();
      running = it->second;
    }
  }
  if (running) emit_job_updated(core(*state).host_events, *running);

  server::ExpertTeamSyncOptions options;
  options.auth = core(*state).boot.auth;
  options.data_home =
      core(*state).boot.data_home.empty() ? storage::data_home_dir() : core(*state).boot.data_home;
  options.beta_build = is_beta_version();
  auto outcome = co_await server::refresh_expert_team_templates(std::move(options));

  std::optional<JobRecord> finished;
  {
    auto guard = co_await table.mutex.lock();
    if (auto it = table.jobs.find(job_id); it != table.jobs.end()) {
      it->second.completed_at = std::chrono::system_clock::now();
      if (outcome) {
        it->second.status = "succeeded";
        it->second.result = nlohmann::json(*outcome);
      } else {
        it->second.status = "failed";
        it->second.error = outcome.error().message();
      }
      finished = it->second;
    }
    if (auto held = table.active_jobs.find(kind); held != table.active_jobs.end() && held->second == job_id)
      table.active_jobs.erase(held);
  }
  if (finished) emit_job_updated(core(*state).host_events, *finished);
}

async::Task<net::ServerResponse> post_expert_team_templates_sync(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request) {
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  std::shared_ptr<WebApiState> api = state->api;
  if (!api)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error("未登录")));

  JobRecord record;
  record.job_id = new_job_id();
  record.kind = kExpertTeamTemplateSyncJobKind;
  record.status = "queued";
  record.created_at = std::chrono::system_clock::now();

  JobTable& table = *host_services(*api).job_table;
  std::optional<JobRecord> existing;
  {
    auto guard = co_await table.mutex.lock();
    if (auto held = table.active_jobs.find(record.kind); held != table.active_jobs.end()) {
      if (auto job = table.jobs.find(held->second); job != table.jobs.end())
        existing = job->second;
      else
        table.active_jobs.erase(held);
    }
    if (!existing) {
      table.active_jobs[record.kind] = record.job_id;
      table.jobs[record.job_id] = record;
    }
  }
  if (existing) co_return api_json_response(*state, request.headers, job_response(*existing));

  emit_job_updated(core(*api).host_events, record);
  auto executor = co_await boost::asio::this_coro::executor;
  auto job = [api, job_id = record.job_id, kind = record.kind]() -> async::Task<void> {
    co_await sync_expert_team_templates(job_id, kind, api);
  };
  async::spawn(executor, std::move(job));
  co_return api_json_response(*state, request.headers, job_response(record));
}

}  // namespace tarvo::web_api
