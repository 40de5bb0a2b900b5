#include "web_api/runs/run_start.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_stop.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "logging/log_account_executor.h"
#include "web_api/account_owner.h"
#include "common/uuid.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/task_notification_wake.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/path_ids.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/lead_wake.h"
#include "web_api/api_core.h"
#include "web_api/channels/im_turns.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/runs/resume_request.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_entry.h"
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

RunPeers run_peers(const WebApiState& state) {
  return RunPeers{agent_slots(state).run_registry, agent_slots(state).active_runs};
}

// A refused start gives the queue its session back and drops the queue's copy of what it refused.
void release_dispatch_mark(const WebApiState& state, const std::string& conversation_id,
                           const std::vector<std::string>& item_ids) {
  if (!run_slots(state).pending_queue) return;
  run_slots(state).pending_queue->settle_pending_items(conversation_id, item_ids);
  run_slots(state).pending_queue->release_pending_session(conversation_id);
}

std::shared_ptr<runtime::agent::TaskNotificationQueue> notification_queue(const WebApiState& state) {
  auto services = current_agent_services(state);
  return services ? services->task_notifications : nullptr;
}

runtime::pending::PendingChatRequest resume_chat_request(const ResumeRequest& resume) {
  runtime::pending::PendingChatRequest request;
  request.conversation_id = resume.conversation_id;
  request.message_id = resume.run_id;
  request.text = resume.message;
  return request;
}

constexpr const char* kQueuedForAnotherAccountText = "该对话所属的账号已退出登录，消息将在其重新登录后发送";

class WebPendingDispatcher final : public runtime::pending::PendingDispatcher {
 public:
  explicit WebPendingDispatcher(std::weak_ptr<WebApiState> state) : state_(std::move(state)) {}
  async::Task<runtime::pending::PendingDispatchStatus> dispatch(runtime::pending::PendingChatRequest request) override {
    // An IM-bound message runs on its platform's connector, which delivers the answer to the chat.
    RunRequest entry = RunRequest::queued(std::move(request));
    if (is_im_bound(entry)) co_return co_await dispatch_pending_request(state_, std::move(entry.chat));
    auto state = state_.lock();
    if (!state) co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kServiceStoppedText)));
    // A message queued by an account that has signed out waits for it: it never runs for the next one.
    auto own = [state, id = entry.chat.conversation_id] { return is_signed_in_accounts_conversation(*state, id); };
    auto owned = co_await async::run_blocking(std::move(own));
    if (owned && !*owned)
      co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kQueuedForAnotherAccountText)));
    auto started = co_await enter_run(std::move(state), std::move(entry));
    if (!started) co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(started.error().message)));
    co_return runtime::pending::PendingDispatchStatus{};
  }

 private:
  std::weak_ptr<WebApiState> state_;
};

// The chat runtime's own turn, run to its end. The start registered the run already, so the turn gets a
// view of the runtime without the registry and does not register it a second time.
async::Task<RunOutcome> run_headless_turn(runtime::pending::PendingChatRequest request,
                                          std::shared_ptr<agent_runtime::AgentRuntime> agent) {
  if (!agent) co_return RunOutcome{run_outcome::Failure{"agent runtime unavailable"}};
  auto turn_agent = std::make_shared<agent_runtime::AgentRuntime>(*agent);
  turn_agent->run_registry = nullptr;
  auto result = co_await agent_runtime::run_turn_here(std::move(request), std::move(turn_agent));
  if (!result) co_return RunOutcome{run_outcome::Failure{result.error().message()}};
  const bool stopped = result->completion && std::holds_alternative<runtime::events::turn_outcome::Cancelled>(*result->completion);
  auto answer = std::make_shared<const agent_runtime::HeadlessTurnResult>(std::move(*result));
  if (stopped) co_return RunOutcome{run_outcome::Interruption{std::move(answer)}};
  co_return RunOutcome{run_outcome::Answer{std::move(answer)}};
}

// The account's leaving stops its run as a user's stop would: the turn's cancellation, its open questions,
// its model stream. Never suspends; the lines it writes are the run's account's.
void stop_run_for_leaving(const std::shared_ptr<agent_runtime::AgentRuntime>& agent,
                          const std::shared_ptr<runtime::run::RuntimeRunRegistry>& registry,
                          const std::string& conversation_id, const std::shared_ptr<const std::string>& owner) {
  logging::LogAccountEntry entered(owner);
  TLOG_INFO(kTarget, "[web-api] run stopped: its account left conv={}", conversation_id);
  if (agent && agent->session)
    (void)agent_runtime::stop_conversation_session(agent->session, registry.get(), conversation_id);
  else if (registry)
    runtime::run::cancel_streaming_task(*registry, conversation_id);
}

}  // namespace

void record_cut_in_conversation(const storage::AccountHandle& account, const std::string& conversation_id) {
  const auto& store = account.file_store();
  if (!store || !storage::file_store::read_conversation_meta(store->root(), conversation_id)) return;
  const storage::file_store::MessageError cause{storage::file_store::MessageErrorKind::ExecutionError,
                                                kRunCutByAccountLeavingText, std::nullopt};
  const nlohmann::json content{{"text", kRunCutByAccountLeavingText}};
  if (Status stored = store->insert_message(new_uuid_v4_text(), conversation_id, "assistant", content.dump(), cause);
      !stored)
    TLOG_WARN(kTarget, "[web-api] the cut run's cause was not stored conv={} error={}", conversation_id,
              stored.error().message());
}

std::vector<std::string> request_item_ids(const runtime::pending::PendingChatRequest& request) {
  std::vector<std::string> ids{request.message_id};
  if (request.queued_batch)
    for (const auto& item : *request.queued_batch)
      if (item.id != request.message_id) ids.push_back(item.id);
  return ids;
}

ApiResult<fs::path> resolve_conversation_workspace(const WebApiState& state, const std::string& conversation_id,
                                                   const storage::AccountHandle* account) {
  auto id = storage::ConversationId::parse(conversation_id);
  if (!id) return tl::unexpected(unprocessable_error(id.error().message()));
  const fs::path home = state_data_home(state);
  std::shared_ptr<storage::file_store::FileStore> store = account ? account->file_store() : nullptr;
  if (!store) store = store_of(state);
  if (store) {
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
                                                    runtime::pending::PendingChatRequest request) {
  return start_conversation_run_with(std::move(state), std::move(request), nullptr);
}

async::Task<ApiResult<void>> start_conversation_run_with(std::shared_ptr<WebApiState> state,
                                                         runtime::pending::PendingChatRequest request,
                                                         std::shared_ptr<agent_runtime::AgentRuntime> runtime,
                                                         bool caller_notices_failure,
                                                         std::shared_ptr<const storage::AccountHandle> account) {
  // The run is its account's from its admission to its end: the one it began for, else the one signed in now.
  if (!account && core(*state).user_storage) account = core(*state).user_storage->account_handle();
  auto has_left = [account] { return account && account->left(); };
  // The request's message id is the run's id.
  const std::string conversation_id = request.conversation_id;
  const std::string run_id = request.message_id;
  auto book = run_slots(*state).run_book;
  const RunPeers peers = run_peers(*state);
  // What the queue keeps on file for this request until its run settles it. A refused chat message is
  // settled by its channel's runner once the chat has been told (or put back in the queue).
  const std::vector<std::string> item_ids =
      std::holds_alternative<runtime::events::output_binding::Im>(request.output_binding)
          ? std::vector<std::string>{}
          : request_item_ids(request);

  // A deleted conversation is not run again, whoever asks.
  if (run_slots(*state).pending_queue && run_slots(*state).pending_queue->is_purged(conversation_id)) {
    release_dispatch_mark(*state, conversation_id, item_ids);
    co_return tl::unexpected(unprocessable_error(kConversationDeletedText));
  }
  if (has_left()) {
    release_dispatch_mark(*state, conversation_id, item_ids);
    co_return tl::unexpected(unprocessable_error(kRunCutByAccountLeavingText));
  }

  // Admission: the busy set (the guard against two runs of one conversation, a manual compaction counted)
  // and the run registry, in one step.
  std::function<bool()> compacting;
  if (auto compactions = conversation_slots(*state).compacting_conversations) {
    compacting = [compactions, conversation_id] {
      std::lock_guard lock(compactions->mutex);
      return compactions->ids.contains(conversation_id);
    };
  }
  if (Status admitted = co_await book->admit(peers, conversation_id, run_id, std::move(compacting)); !admitted) {
    release_dispatch_mark(*state, conversation_id, item_ids);
    co_return tl::unexpected(unprocessable_error(admitted.error().message()));
  }

  // The workspace the conversation was authorised for, else its default folder: conv.json and folder
  // work, off the I/O thread.
  auto resolve = [state, conversation_id, account] {
    return resolve_conversation_workspace(*state, conversation_id, account.get());
  };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  ApiResult<fs::path> workspace = resolved ? std::move(*resolved) : ApiResult<fs::path>(tl::unexpected(api_error_from_join(resolved.error())));
  // A refusal once the account has left was refused for that reason, whatever it said.
  if (has_left()) workspace = tl::unexpected(unprocessable_error(kRunCutByAccountLeavingText));
  if (!workspace) {
    co_await book->abandon(peers, conversation_id, run_id);
    release_dispatch_mark(*state, conversation_id, item_ids);
    co_return tl::unexpected(workspace.error());
  }

  // The turn reads its permission mode from the request, so one runtime serves every mode.
  // A statement of its own, not a branch of a conditional around co_await (g++ 12 destroys such a
  // temporary twice).
  ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>> agent = std::move(runtime);
  if (!*agent) agent = co_await agent_runtime_services(state, conversation_id, *workspace, false, account);
  // A runtime built once the account had left may be the next account's: the run never starts on it.
  if (has_left()) agent = tl::unexpected(unprocessable_error(kRunCutByAccountLeavingText));
  if (!agent) {
    co_await book->abandon(peers, conversation_id, run_id);
    release_dispatch_mark(*state, conversation_id, item_ids);
    co_return tl::unexpected(agent.error());
  }

  // Running from now: the record, the current run and the table the event emitter reads, in one step.
  co_await book->publish_running(peers, conversation_id, run_id);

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
  inputs.caller_notices_failure = caller_notices_failure;
  inputs.account = account;
  if (caller_notices_failure && agent_slots(*state).active_runs)
    agent_slots(*state).active_runs->caller_reported.add(run_id);

  // Detached: the run goes on to its end also when the client goes away.
  // The run's lines name its account on every resume, also once another account has signed in.
  async::Executor executor = co_await boost::asio::this_coro::executor;
  const std::string owner = account ? account->owner() : active_account_owner(core(*state));
  async::spawn(logging::with_log_account(owner, executor),
               conversation_run_task(state, std::move(inputs)));
  co_return ApiResult<void>{};
}

async::Task<void> conversation_run_task(std::shared_ptr<WebApiState> state, RunTaskInputs inputs) {
  const std::string conversation_id = inputs.request.conversation_id;
  const std::string run_id = inputs.request.message_id;
  const std::vector<std::string> item_ids = request_item_ids(inputs.request);
  auto book = run_slots(*state).run_book;

  // Work the account began for itself (a firing, an employee's run, an IM turn) stops where its account
  // leaves (a sign-out, another account's sign-in); at once when it left already. A page's own run goes on.
  const bool chat_delivers =
      std::holds_alternative<runtime::events::output_binding::Im>(inputs.request.output_binding);
  const bool cut_on_leaving = book->take_cut_on_leaving(item_ids) || chat_delivers;
  CancelToken::Registration leaving_watch;
  if (inputs.account && cut_on_leaving) {
    auto owner = std::make_shared<const std::string>(inputs.account->owner());
    leaving_watch = inputs.account->leaving().on_cancel(
        [agent = inputs.runtime, registry = agent_slots(*state).run_registry, conversation_id, owner] {
          stop_run_for_leaving(agent, registry, conversation_id, owner);
        });
  }
  // A build without chat turns fails the run.
  RunOutcome turn{run_outcome::Failure{"chat turns are not available in this build"}};
  if (book->run_turn) {
    TurnRunner run_turn = book->run_turn;
    turn = co_await run_turn(inputs.request, inputs.runtime);
  }
  leaving_watch.reset();
  // A turn stopped or failed once its account had left ended for that reason, whatever its last step said:
  // so its waiters (a firing, an employee's task, an IM chat) hear that cause, and its conversation says it.
  // An answer that came in whole stays the answer.
  const bool cut = cut_on_leaving && inputs.account && inputs.account->left() &&
                   (turn.failed() || std::holds_alternative<run_outcome::Interruption>(turn.end));
  if (cut) {
    turn = RunOutcome{run_outcome::Failure{kRunCutByAccountLeavingText}};
    auto record = [account = inputs.account, conversation_id] { record_cut_in_conversation(*account, conversation_id); };
    (void)co_await async::run_blocking(std::move(record));
  }
  if (inputs.caller_notices_failure && agent_slots(*state).active_runs)
    agent_slots(*state).active_runs->caller_reported.remove(run_id);
  // A failed turn still closes the stream on the page.
  std::optional<std::string> error_text;
  if (const std::string* failure = turn.failure_text()) {
    // A page's run that failed once its account had left failed for that reason.
    error_text = inputs.account && inputs.account->left() ? std::string(kRunCutByAccountLeavingText) : *failure;
    if (!inputs.caller_notices_failure)
      publish_turn_failure(core(*state).host_events, conversation_id, run_id, *error_text);
  }
  // The record's final status and the conversation freed, in one step.
  (void)co_await book->finish(run_peers(*state), conversation_id, run_id, turn.failed(), error_text);
  // The turn stored its messages (or ended without): the queue's copy on file goes, and messages queued
  // meanwhile get their turn once the conversation has settled. A chat's message stays on file until its
  // channel's runner has delivered the answer (or the failure) to the platform, so that a crash before
  // then still tells the chat.
  if (run_slots(*state).pending_queue) {
    if (!chat_delivers) run_slots(*state).pending_queue->settle_pending_items(conversation_id, item_ids);
    run_slots(*state).pending_queue->reset_pending_retry_count(conversation_id);
    run_slots(*state).pending_queue->schedule_pending_drain(conversation_id, runtime::pending::kPendingSettleDelay);
  }
  // The wake binding taken at the start is given back.
  if (inputs.bound_at_start && agent_slots(*state).task_wake && inputs.notifications)
    co_await agent_slots(*state).task_wake->release_task_notification_wake(
        inputs.start_generation, conversation_id, run_id, inputs.notifications);
  // Whoever waits for the run (or for a message of its batch) learns how it ended.
  book->tell_end(item_ids, turn);
}

std::shared_ptr<runtime::pending::PendingDispatcher> make_web_pending_dispatcher(std::weak_ptr<WebApiState> state) {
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
    runtime::pending::PendingChatRequest request = resume_chat_request(resume);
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
