/*
 * Builds the server and application state behind RunsHarness and puts a scripted turn where the
 * chat turn would be. The constructor prepares the runtime tree and the account first, then
 * creates the server, whose bootstrap hook calls build_state on the server's executor. There the
 * slots are filled and two callbacks installed, one building agent runtimes and one running turns.
 * Both read the TurnScript that the test writes from its own thread, so they touch it under its
 * mutex.
 */
#include "runs_fixture.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "runtime/agent/task_notification_wake.h"

namespace tarvo::web_api::runs_test {

RunsHarness::RunsHarness(HarnessOptions options) : options_(options) {
  if (options_.runtime_ready) {
    const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                (home_.path() / "runtimes").string() + "' t1 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  if (options_.signed_in) {
    EXPECT_TRUE(user_storage_->activate(0, 1));
  }
  TestServerOptions o;
  o.remote_access = options_.remote_access;
  // The hook holds a plain pointer to the harness, which must therefore stay in place while the
  // server can still call it.
  o.hooks.bootstrap = [this](std::shared_ptr<SavePathGrants>,
                             HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    async::Executor executor = co_await boost::asio::this_coro::executor;
    co_return build_state(executor, std::move(events));
  };
  server_ = std::make_unique<TestWebServer>(std::move(o));
}

// Runs the lookup on the server and blocks for it. It needs a harness made with the wake option,
// as task_wake is created only then.
std::optional<runtime::agent::WakeEntry> RunsHarness::wake_entry(const std::string& session) {
  return server_->run(agent_slots(*state_).task_wake->entry(session));
}

std::shared_ptr<WebApiState> RunsHarness::build_state(async::Executor executor, HostEventSender events) {
  auto st = make_web_api_state(WebApiBootstrap{}, std::move(events));
  core(*st).boot.data_home = home_.path();
  core(*st).data_home = std::make_shared<const fs::path>(home_.path());
  core(*st).user_storage = user_storage_;
  core(*st).store_resolver = std::make_shared<StoreResolver>(StoreResolver{nullptr, user_storage_});
  agent_slots(*st).run_registry = std::make_shared<runtime::run::RuntimeRunRegistry>();
  auto resolver = std::make_shared<const storage::ConversationDirResolver>(home_.path(), user_storage_);
  // The queue is given the registry set just above, so that registry has to exist first and must
  // not be replaced later.
  run_slots(*st).pending_queue =
      runtime::pending::PendingQueueManager::create(agent_slots(*st).run_registry, agent_slots(*st).event_bus,
                                           runtime::pending::account_pending_directory(resolver), executor);
  if (options_.wake) {
    auto services = std::make_shared<runtime::agent::AgentRuntimeServices>();
    services->lead_idle_supervisor = std::make_shared<runtime::agent::LeadIdleSupervisor>();
    services->task_notifications = notifications_;
    agent_slots(*st).agent_services = std::make_shared<runtime::agent::AgentServicesSlot>(services);
    runtime::agent::TaskNotificationWake::Options wake_options;
    // The wake keeps the address of the harness's clock, so the clock has to outlive the tasks
    // that sleep on it.
    wake_options.clock = &clock_;
    wake_options.diagnostics = [this](const std::string&, std::string_view event,
                                      std::optional<runtime::agent::WakeState>) {
      // Events are added on the server's side and read by the test through wake_events(), hence
      // the lock. The view is stored as a string of its own.
      std::lock_guard lock(wake_mutex_);
      wake_events_.emplace_back(event);
    };
    agent_slots(*st).task_wake =
        runtime::agent::TaskNotificationWake::create(executor, std::move(wake_options));
  }
  if (auto layout = runtime::managed_runtimes::ManagedRuntimeLayout::create(home_.path() / "runtimes"))
    runtime_slots(*st).runtime_manager =
        std::make_shared<runtime::managed_runtimes::ManagedRuntimeManager>(*layout, std::nullopt);
  // The callbacks share ownership of the script instead of reaching through the harness, so a turn
  // still under way keeps it alive.
  auto script = turns_;
  agent_slots(*st).build_agent_runtime =
      [script](AgentRuntimeBuild build) -> async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>> {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(script->mutex);
      failure = script->build_failure;
    }
    if (failure) co_return fail(*failure);
    auto agent = std::make_shared<agent_runtime::AgentRuntime>();
    agent->conversation_id = build.conversation_id;
    agent->session = std::make_shared<runtime::session::SessionRuntime>();
    co_return agent;
  };
  // A turn is recorded, waits at its gate if it has one, and then ends as the script says.
  run_slots(*st).run_book->run_turn =
      [script](runtime::pending::PendingChatRequest request,
               std::shared_ptr<agent_runtime::AgentRuntime>) -> async::Task<RunOutcome> {
    std::shared_ptr<async::Notify> gate;
    std::optional<std::string> failure;
    bool flag = false;
    {
      std::lock_guard lock(script->mutex);
      // Recording comes before the wait, so count() and requests() already show a turn that stands
      // at its gate.
      script->seen.push_back(request);
      // A conversation's own gate goes before the common one. The pointer is copied, so release()
      // may erase the entry while the turn still waits on it.
      if (auto it = script->gates.find(request.conversation_id); it != script->gates.end())
        gate = it->second;
      else
        gate = script->every_gate;
    }
    // The mutex is free during the wait. Were it held, release() could not take it to open the
    // gate.
    if (gate) co_await gate->notified();
    {
      // The ending is looked up only now, so what a test sets while the turn is held still counts.
      std::lock_guard lock(script->mutex);
      if (auto it = script->failures.find(request.conversation_id); it != script->failures.end())
        failure = it->second;
      if (auto it = script->error_flags.find(request.conversation_id); it != script->error_flags.end())
        flag = it->second;
    }
    // A failure text wins over an error flag: with both set, the run ends as a Failure and no
    // answer is made.
    if (failure) co_return RunOutcome{run_outcome::Failure{*failure}};
    agent_runtime::HeadlessTurnResult answer;
    answer.is_error = flag;
    answer.run_id = request.message_id;
    {
      // The conversation's own text comes first, then the default. With neither, the result stays
      // as it was constructed.
      std::lock_guard lock(script->mutex);
      if (auto it = script->results.find(request.conversation_id); it != script->results.end())
        answer.result = it->second;
      else if (script->default_result)
        answer.result = *script->default_result;
      // Only the stream error and completion are taken from the entry, so its other members have
      // no effect.
      if (auto it = script->closes.find(request.conversation_id); it != script->closes.end()) {
        answer.stream_error = it->second.stream_error;
        answer.completion = it->second.completion;
      }
    }
    co_return RunOutcome{
        run_outcome::Answer{std::make_shared<const agent_runtime::HeadlessTurnResult>(std::move(answer))}};
  };
  // Kept for the tests, which reach the state through api().
  state_ = st;
  return st;
}

}  // namespace tarvo::web_api::runs_test
