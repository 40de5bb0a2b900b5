#include "web_api/runs/run_start.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/clock.h"
#include "common/async/spawn.h"
#include "common/uuid.h"
#include "logging.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/task_notification_wake.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/run/run_registry.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/path_ids.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/lead_wake.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/runs/resume_request.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr int kLeadResumeChecks = 40;
constexpr std::chrono::milliseconds kLeadResumeWait{50};

std::shared_ptr<storage::file_store::FileStore> store_of(const WebApiState& state) {
  if (core(state).store_resolver) return core(state).store_resolver->file_store();
  return core(state).boot.root_store;
}

fs::path data_home_of(const WebApiState& state) {
  if (core(state).data_home) return *core(state).data_home;
  return core(state).boot.data_home;
}

async::Task<void> leave_conversation(std::shared_ptr<RunBook> book, std::string conversation_id) {
  auto guard = co_await book->busy_mutex.lock();
  book->busy.erase(conversation_id);
}

void release_dispatch_mark(const WebApiState& state, const std::string& conversation_id) {
  if (run_slots(state).pending_queue)
    run_slots(state).pending_queue->release_pending_session(conversation_id);
}

// A start refused after the registry admitted it: finish the entry, leave the conversation, clear the
// queue's dispatching mark.
async::Task<void> undo_registered_start(std::shared_ptr<WebApiState> state, std::string conversation_id,
                                        std::string run_id) {
  if (agent_slots(*state).run_registry)
    (void)runtime::finish_conversation_run(*agent_slots(*state).run_registry, conversation_id, run_id);
  co_await leave_conversation(run_slots(*state).run_book, conversation_id);
  release_dispatch_mark(*state, conversation_id);
}

std::shared_ptr<runtime::agent::TaskNotificationQueue> notification_queue(const WebApiState& state) {
  auto services = current_agent_services(state);
  return services ? services->task_notifications : nullptr;
}

runtime::PendingChatRequest resume_chat_request(const ResumeRequest& resume) {
  runtime::PendingChatRequest request;
  request.conversation_id = resume.conversation_id;
  request.message_id = resume.run_id;
  request.text = resume.message;
  return request;
}

class WebPendingDispatcher final : public runtime::PendingDispatcher {
 public:
  explicit WebPendingDispatcher(std::weak_ptr<WebApiState> state) : state_(std::move(state)) {}
  async::Task<runtime::PendingDispatchStatus> dispatch(runtime::PendingChatRequest request) override {
    if (!std::holds_alternative<runtime::output_binding::AppOnly>(request.output_binding))
      co_return tl::unexpected(runtime::PendingDispatchError(
          runtime::PermanentPendingDispatchError{"IM-bound messages are started by their channel"}));
    auto state = state_.lock();
    if (!state) co_return tl::unexpected(runtime::PendingDispatchError(Error(kServiceStoppedText)));
    auto started = co_await start_conversation_run(std::move(state), std::move(request));
    if (!started) co_return tl::unexpected(runtime::PendingDispatchError(Error(started.error().message)));
    co_return runtime::PendingDispatchStatus{};
  }

 private:
  std::weak_ptr<WebApiState> state_;
};

// The chat runtime's own turn, run to its end. The start registered the run already, so the turn gets a
// view of the runtime without the registry and does not register it a second time.
async::Task<Result<RunTurnResult>> run_headless_turn(runtime::PendingChatRequest request,
                                                     std::shared_ptr<agent_runtime::AgentRuntime> agent) {
  if (!agent) co_return fail("agent runtime unavailable");
  auto turn_agent = std::make_shared<agent_runtime::AgentRuntime>(*agent);
  turn_agent->run_registry = nullptr;
  auto result = co_await agent_runtime::run_turn_to_completion(std::move(request), std::move(turn_agent));
  if (!result) co_return fail(result.error().message());
  co_return RunTurnResult{result->is_error};
}

}  // namespace

ApiResult<fs::path> resolve_conversation_workspace(const WebApiState& state, const std::string& conversation_id) {
  auto id = storage::ConversationId::parse(conversation_id);
  if (!id) return tl::unexpected(unprocessable_error(id.error().message()));
  const fs::path home = data_home_of(state);
  if (auto store = store_of(state)) {
    auto meta = storage::file_store::read_conversation_meta(store->root(), id->str());
    if (!meta) return tl::unexpected(api_error_from_general_error(meta.error()));
    if (meta->authorized_workspace && !meta->authorized_workspace->root_path.empty())
      return fs::path(meta->authorized_workspace->root_path);
  }
  fs::path folder = home / "defaultFolder";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(unprocessable_error(ec.message()));
  return folder;
}

void publish_turn_failure(const HostEventSender& events, const std::string& conversation_id,
                          const std::string& run_id, const std::string& error) {
  events.emit("streaming:error", nlohmann::json{{"conversationId", conversation_id},
                                                {"runId", run_id},
                                                {"error", error},
                                                {"retryable", false},
                                                {"handling", "terminal_error"}});
  events.emit("streaming:done", nlohmann::json{{"conversationId", conversation_id}, {"runId", run_id}});
  events.emit("agent:idle",
              nlohmann::json{{"conversationId", conversation_id}, {"runId", run_id}, {"scope", "primary"}});
}

async::Task<ApiResult<void>> start_conversation_run(std::shared_ptr<WebApiState> state,
                                                    runtime::PendingChatRequest request) {
  // The request's message id is the run's id.
  const std::string conversation_id = request.conversation_id;
  const std::string run_id = request.message_id;
  auto book = run_slots(*state).run_book;

  // The busy set is the guard against two runs of one conversation.
  bool occupied = false;
  {
    auto guard = co_await book->busy_mutex.lock();
    occupied = !book->busy.insert(conversation_id).second;
  }
  // A manual compaction occupies the conversation too.
  if (!occupied && conversation_slots(*state).compacting_conversations) {
    bool compacting = false;
    {
      std::lock_guard lock(conversation_slots(*state).compacting_conversations->mutex);
      compacting = conversation_slots(*state).compacting_conversations->ids.contains(conversation_id);
    }
    if (compacting) {
      co_await leave_conversation(book, conversation_id);
      occupied = true;
    }
  }
  if (occupied) {
    release_dispatch_mark(*state, conversation_id);
    co_return tl::unexpected(unprocessable_error(kConversationBusyText));
  }

  // Registered with the run registry; every refusal from here on undoes the whole start.
  if (agent_slots(*state).run_registry) {
    if (Status begun =
            runtime::begin_conversation_run(*agent_slots(*state).run_registry, conversation_id, run_id);
        !begun) {
      co_await leave_conversation(book, conversation_id);
      release_dispatch_mark(*state, conversation_id);
      co_return tl::unexpected(unprocessable_error(begun.error().message()));
    }
  }

  // The workspace the conversation was authorised for, else its default folder.
  auto workspace = resolve_conversation_workspace(*state, conversation_id);
  if (!workspace) {
    co_await undo_registered_start(state, conversation_id, run_id);
    co_return tl::unexpected(workspace.error());
  }

  // The turn reads its permission mode from the request, so one runtime serves every mode.
  auto agent = co_await agent_runtime_services(state, conversation_id, *workspace, false);
  if (!agent) {
    co_await undo_registered_start(state, conversation_id, run_id);
    co_return tl::unexpected(agent.error());
  }

  // The run's record, running from now.
  {
    auto guard = co_await book->records_mutex.lock();
    book->records.insert_or_assign(
        run_id, RunRecord{run_id, conversation_id, RunStatus::Running, std::chrono::system_clock::now(), {}, {}});
  }
  // The conversation's current run, also in the table the event emitter reads.
  {
    auto guard = co_await book->current_mutex.lock();
    book->current.insert_or_assign(conversation_id, run_id);
  }
  if (agent_slots(*state).active_runs) {
    auto guard = co_await agent_slots(*state).active_runs->lock.write();
    agent_slots(*state).active_runs->runs.insert_or_assign(conversation_id, run_id);
  }

  // Whether the task-notification wake was bound to this queue at the start, so that the end of the run
  // releases that binding and no other.
  RunTaskInputs inputs;
  inputs.notifications = notification_queue(*state);
  if (agent_slots(*state).task_wake && inputs.notifications) {
    auto [bound, generation] = agent_slots(*state).task_wake->is_current_wake_binding(inputs.notifications);
    inputs.bound_at_start = bound;
    inputs.start_generation = generation;
  }
  inputs.request = std::move(request);
  inputs.runtime = std::move(*agent);

  // Detached: the run goes on to its end also when the client goes away.
  async::Executor executor = co_await boost::asio::this_coro::executor;
  async::spawn(executor, conversation_run_task(state, std::move(inputs)));
  co_return ApiResult<void>{};
}

async::Task<void> conversation_run_task(std::shared_ptr<WebApiState> state, RunTaskInputs inputs) {
  const std::string conversation_id = inputs.request.conversation_id;
  const std::string run_id = inputs.request.message_id;
  auto book = run_slots(*state).run_book;

  // A build without chat turns fails the run.
  Result<RunTurnResult> turn = fail("chat turns are not available in this build");
  if (book->run_turn) {
    RunTurnFn run_turn = book->run_turn;
    turn = co_await run_turn(inputs.request, inputs.runtime);
  }
  // A failed turn still closes the stream on the page.
  std::optional<std::string> error_text;
  if (!turn) {
    error_text = turn.error().message();
    publish_turn_failure(core(*state).host_events, conversation_id, run_id, *error_text);
  }
  // A stop asked during the turn makes the run Cancelled, whatever the turn answered.
  bool cancelling = false;
  {
    auto guard = co_await book->records_mutex.lock();
    auto it = book->records.find(run_id);
    cancelling = it != book->records.end() && it->second.status == RunStatus::Cancelling;
  }
  RunStatus final_status = cancelling                         ? RunStatus::Cancelled
                           : (!turn || turn->is_error)        ? RunStatus::Failed
                                                              : RunStatus::Succeeded;
  {
    auto guard = co_await book->records_mutex.lock();
    if (auto it = book->records.find(run_id); it != book->records.end()) {
      it->second.status = final_status;
      it->second.completed_at = std::chrono::system_clock::now();
      it->second.error = error_text;
    }
  }
  // The conversation is free for the next run.
  co_await leave_conversation(book, conversation_id);
  if (agent_slots(*state).run_registry)
    (void)runtime::finish_conversation_run(*agent_slots(*state).run_registry, conversation_id, run_id);
  // The current run is cleared only while it still names this run.
  {
    auto guard = co_await book->current_mutex.lock();
    if (auto it = book->current.find(conversation_id); it != book->current.end() && it->second == run_id)
      book->current.erase(it);
  }
  if (agent_slots(*state).active_runs) {
    auto guard = co_await agent_slots(*state).active_runs->lock.write();
    auto& runs = agent_slots(*state).active_runs->runs;
    if (auto it = runs.find(conversation_id); it != runs.end() && it->second == run_id) runs.erase(it);
  }
  // Messages queued meanwhile get their turn once the conversation has settled.
  if (run_slots(*state).pending_queue) {
    run_slots(*state).pending_queue->reset_pending_retry_count(conversation_id);
    run_slots(*state).pending_queue->schedule_pending_drain(conversation_id, runtime::kPendingSettleDelay);
  }
  // The wake binding taken at the start is given back.
  if (inputs.bound_at_start && agent_slots(*state).task_wake && inputs.notifications)
    co_await agent_slots(*state).task_wake->release_task_notification_wake(
        inputs.start_generation, conversation_id, run_id, inputs.notifications);
}

std::shared_ptr<runtime::PendingDispatcher> make_web_pending_dispatcher(std::weak_ptr<WebApiState> state) {
  return std::make_shared<WebPendingDispatcher>(std::move(state));
}

async::Task<void> resume_lead_from_inbox(std::weak_ptr<WebApiState> weak, std::string session_id,
                                         std::string agent_name, std::string team_name) {
  // Nothing to resume once the server has stopped.
  auto state = weak.lock();
  if (!state) co_return;
  ResumeRequest resume = resume_request(session_id);
  // A run still in progress gets a short while to free the conversation.
  bool free = false;
  for (int attempt = 0; attempt < kLeadResumeChecks; ++attempt) {
    {
      auto guard = co_await run_slots(*state).run_book->busy_mutex.lock();
      free = !run_slots(*state).run_book->busy.contains(session_id);
    }
    if (free || attempt + 1 == kLeadResumeChecks) break;
    co_await async::sleep_for(kLeadResumeWait);
  }
  if (free) {
    // The resume runs as a turn of the lead's conversation, in the lead's team.
    runtime::PendingChatRequest request = resume_chat_request(resume);
    request.team_name = team_name;
    auto started = co_await start_conversation_run(state, std::move(request));
    if (started) {
      TLOG_INFO(kTarget, "[web-api] resumed Lead from teammate inbox session={} agent={} team={}", session_id,
                agent_name, team_name);
      co_return;
    }
    // A refused resume is logged and the lead is marked idle like one that never started.
    TLOG_WARN(kTarget, "[web-api] failed to resume Lead from teammate inbox session={} team={}: {}", session_id,
              team_name, started.error().message);
  }
  auto services = current_agent_services(*state);
  if (services && services->lead_idle_supervisor) {
    runtime::agent::SessionAgentKey key{session_id, agent_name};
    const runtime::agent::LeadState idle = runtime::agent::LeadState::Idle;
    (void)co_await services->lead_idle_supervisor->mark_idle(std::move(key), idle);
  }
}

void install_run_handlers(WebApiState& state) {
  RunSlots& runs = run_slots(state);
  if (!runs.start_or_queue_run) {
    runs.start_or_queue_run = [](std::shared_ptr<WebApiState> s,
                                 ResumeRequest resume) -> async::Task<ApiResult<void>> {
      auto request = resume_chat_request(resume);
      co_return co_await start_conversation_run(std::move(s), std::move(request));
    };
  }
  if (!runs.resume_lead) runs.resume_lead = resume_lead_from_inbox;
  if (runs.run_book && !runs.run_book->run_turn) runs.run_book->run_turn = run_headless_turn;
}

}  // namespace tarvo::web_api
