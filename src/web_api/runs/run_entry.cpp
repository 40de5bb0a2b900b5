#include "web_api/runs/run_entry.h"

#include <utility>
#include <variant>

#include "agent_runtime/agent_runtime.h"
#include "common/uuid.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"

namespace tarvo::web_api {

namespace {

// A run of a chat request that its source built already.
RunRequest chat_run(RunSource source, runtime::pending::PendingChatRequest chat) {
  RunRequest r;
  r.source = source;
  r.chat = std::move(chat);
  return r;
}

}  // namespace

RunRequest RunRequest::browser(RunBody body) {
  RunRequest r;
  r.source = RunSource::Browser;
  r.body = std::move(body);
  return r;
}

RunRequest RunRequest::queued(runtime::pending::PendingChatRequest chat) {
  return chat_run(RunSource::Queue, std::move(chat));
}

RunRequest RunRequest::schedule(std::string conversation_id, std::string prompt,
                                std::optional<std::string> employee_id,
                                std::optional<runtime::run::PermissionMode> mode_cap) {
  RunRequest r;
  r.source = RunSource::Schedule;
  r.body.conversation_id = std::move(conversation_id);
  r.body.request.content = std::move(prompt);
  r.body.employee_id = std::move(employee_id);
  r.body.mode_cap = mode_cap;
  return r;
}

RunRequest RunRequest::employee(std::shared_ptr<agent_runtime::AgentRuntime> runtime,
                                agent_runtime::ChatTurnRequest turn, std::string employee_id) {
  RunRequest r;
  r.source = RunSource::Employee;
  r.chat = agent_runtime::chat_request_for_turn(*runtime, std::move(turn));
  r.chat.conversation_id = runtime->conversation_id;
  r.chat.employee_id = std::move(employee_id);
  r.runtime = std::move(runtime);
  return r;
}

RunRequest RunRequest::im(runtime::pending::PendingChatRequest chat) {
  return chat_run(RunSource::Im, std::move(chat));
}

bool is_im_bound(const RunRequest& request) {
  if (request.source == RunSource::Im) return true;
  return request.source == RunSource::Queue &&
         !std::holds_alternative<runtime::events::output_binding::AppOnly>(request.chat.output_binding);
}

async::Task<ApiResult<StartedRun>> enter_run(std::shared_ptr<WebApiState> state, RunRequest request) {
  auto book = run_slots(*state).run_book;
  // The account is taken once, here, and handed to every step of the run.
  if (!request.account && core(*state).user_storage) request.account = core(*state).user_storage->account_handle();
  if (request.source == RunSource::Browser || request.source == RunSource::Schedule) {
    // A posted message: checked, then queued or started under a run id whose end is awaited from now.
    const std::string conversation_id = request.body.conversation_id;
    const std::string run_id = new_uuid_v4_text();
    auto end = book->await_end(run_id);
    if (request.source == RunSource::Schedule) book->mark_cut_on_leaving(run_id);
    auto created = co_await create_conversation_run_as(state, std::move(request.body), run_id, request.account);
    if (!created) {
      book->forget_end(run_id);
      (void)book->take_cut_on_leaving({run_id});
      co_return tl::unexpected(created.error());
    }
    const bool queued = created->value("status", "") == "queued";
    co_return StartedRun{conversation_id, run_id, queued, std::move(end)};
  }
  // A chat request made already: started at once (the queue's drain, an IM channel's turn, an employee's
  // turn on its runtime).
  // An employee's run task reports a failed turn with its own events, so the run road sends none.
  const std::string conversation_id = request.chat.conversation_id;
  const std::string run_id = request.chat.message_id;
  const bool caller_notices_failure = request.source == RunSource::Employee;
  auto end = book->await_end(run_id);
  if (request.source == RunSource::Employee) book->mark_cut_on_leaving(run_id);
  auto started = co_await start_conversation_run_with(state, std::move(request.chat),
                                                      std::move(request.runtime), caller_notices_failure,
                                                      request.account);
  if (!started) {
    book->forget_end(run_id);
    (void)book->take_cut_on_leaving({run_id});
    co_return tl::unexpected(started.error());
  }
  co_return StartedRun{conversation_id, run_id, false, std::move(end)};
}

async::Task<RunOutcome> await_run_end(StartedRun run) {
  auto ended = co_await run.end.receive();
  if (!ended) co_return RunOutcome{run_outcome::Failure{ended.error().message()}};
  co_return std::move(*ended);
}

}  // namespace tarvo::web_api
