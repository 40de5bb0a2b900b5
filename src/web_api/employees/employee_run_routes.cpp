/*
 * Answers whether an employee is working, starts a run for it and cancels the active one. Every
 * handler begins with the service-stopped error as its answer and replaces it once it has
 * something better, so a missing api state needs no branch of its own. The active-run and cancel
 * handlers share one registry lookup, while starting goes through the dispatcher, which hands back
 * the conversation's id.
 */
#include "web_api/employees/employee_run_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "web_api/account_owner.h"
#include "web_api/api_core.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/runs/run_slots.h"
#include "web_api/schedules/schedule_stop.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

namespace {

nlohmann::json active_run_json(const ActiveEmployeeRun& run) {
  return nlohmann::json{{"employeeId", run.employee_id},
                        {"conversationId", run.conversation_id},
                        {"startedAt", format_rfc3339_z(run.started_at)},
                        {"triggerKind", employee_trigger_kind_text(run.trigger_kind)}};
}

// No registry reads the same as no run, so callers answer null or false in that case rather than
// an error.
std::optional<ActiveEmployeeRun> active_run_of(const WebApiState& api, const std::string& employee_id) {
  auto registry = run_slots(api).active_employee_runs;
  if (!registry) return std::nullopt;
  // Only the signed-in account's own run: another account's reads as no run at all.
  return find_active_employee_run(*registry, active_account_owner(core(api)), employee_id);
}

}  // namespace

async::Task<net::ServerResponse> get_employees_active_run(std::shared_ptr<WebServerState> state,
                                                          net::ServerRequest request,
                                                          RouteInputs<NoInput, 1> in) {
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) {
    auto run = active_run_of(*api, in.params[0]);
    // An idle employee is a successful answer whose body is JSON null; the error is kept for a
    // stopped service.
    answer = run ? active_run_json(*run) : nlohmann::json(nullptr);
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_employees_runs(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request,
                                                     RouteInputs<BodyOf<EmployeeRunRequest>, 1> in) {
  const std::string id = in.params[0];
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  // The id is checked before the api state is looked at, so an unusable id gets the unprocessable
  // error even when the service has stopped.
  if (Status safe = server::cloud_sync::validate_cloud_record_id(id); !safe) {
    answer = tl::unexpected(unprocessable_error(safe.error().message()));
  } else if (auto api = state->api) {
    // A missing prompt override is passed on as an explicit null, and attachments left out of the
    // body arrive as an empty list. For id "e1" and a body of {} the arguments are
    // {"id":"e1","promptOverride":null,"attachments":[]}.
    nlohmann::json args{
        {"id", id},
        {"promptOverride",
         in.input.prompt_override ? nlohmann::json(*in.input.prompt_override) : nlohmann::json(nullptr)},
        {"attachments", nlohmann::json(in.input.attachments)}};
    auto dispatched = co_await dispatch_employee_run(std::move(args), api);
    // The dispatcher answers with plain JSON, so success alone is not enough: only a string is
    // passed on as the conversation id.
    if (!dispatched)
      answer = tl::unexpected(dispatched.error());
    else if (!dispatched->is_string())
      answer = tl::unexpected(unprocessable_error("员工运行返回无效会话 ID"));
    else
      answer = nlohmann::json{{"conversationId", *dispatched}};
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_employees_runs_cancel(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request,
                                                            RouteInputs<NoInput, 1> in) {
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) {
    auto run = active_run_of(*api, in.params[0]);
    // Cancelling an idle employee is no error: the answer is false, and true means that a stop was
    // carried out.
    if (!run) {
      answer = nlohmann::json(false);
    } else {
      nlohmann::json args;
      args["conversationId"] = run->conversation_id;
      // The stop is addressed by conversation, not by employee. Its own result value is dropped;
      // only success or failure reaches the caller.
      auto stopped = co_await stop_conversation_agenda_occurrences(api, std::move(args));
      answer = stopped ? ApiResult<nlohmann::json>(nlohmann::json(true)) : tl::unexpected(stopped.error());
    }
  }
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
