/*
 * Runs a sub-agent's worker as its own task while the caller waits for whichever comes first: the
 * outcome, the end of the time budget or the parent's cancellation. An outcome in time becomes the
 * answer, the budget's end leaves the run going in the background, and a cancellation stops it.
 * The launch and the worker task share one state object whose mutex settles races between them,
 * and a one-shot channel carries the outcome while the launch still waits. After promotion the
 * worker task itself reports the end through complete_background_subagent.
 */
#include <algorithm>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "common/async/async_mutex.h"
#include "common/async/oneshot.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/log_context.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/worker_tasks.h"
#include "runtime/tools/builtin/agent/default_launcher.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kLogTarget = "app_lib::llm::tool_executor::spawn_subagent";

// Moves from Waiting to Promoted when the budget ends, or to Settled when the worker finishes or
// the parent cancels; a promoted run becomes Settled once its worker finishes. Nothing leaves
// Settled.
enum class LaunchMode { Waiting, Promoted, Settled };

// Shared by a foreground launch and its worker task; every read or change happens under `mutex`, so
// exactly one of delivery, promotion and cancellation wins.
struct ForegroundLaunchState {
  async::AsyncMutex mutex;
  LaunchMode mode = LaunchMode::Waiting;
  std::optional<async::OneshotSender<runtime::agent::SubagentWorkerOutcome>> sender;  // only while Waiting
};

using OutcomeSlot = std::shared_ptr<std::optional<Result<runtime::agent::SubagentWorkerOutcome>>>;

// Stops the worker when the launch itself is abandoned while it waits (its wait aborted), so no
// sub-agent runs on that nobody can reach: it is neither answered nor registered as a task.
struct StopWorkerUnlessReleased {
  cancellation::CancellationHandle worker;
  // Stays false until the select returns, so a coroutine frame destroyed or an exception thrown
  // during the wait runs the destructor with the cancel still due.
  bool released = false;
  ~StopWorkerUnlessReleased() {
    if (!released) cancellation::cancel_handle_with_reason(worker, cancellation::CancellationReason::UserCancelled);
  }
};

// The mode found when the worker ends picks where its outcome goes: Waiting sends it through the
// channel, Promoted closes the background run, and Settled, left by a cancelled launch, drops it.
async::Task<void> run_foreground_worker_task(runtime::agent::SubagentWorkerFn worker, runtime::agent::SubagentWorkerSetup setup,
                                             SubagentCompletionContext completion,
                                             std::shared_ptr<ForegroundLaunchState> state) {
  runtime::agent::SubagentWorkerOutcome outcome = co_await run_guarded_worker(std::move(worker), std::move(setup));
  std::optional<async::AsyncMutex::Guard> guard(co_await state->mutex.lock());
  const LaunchMode noted = state->mode;
  std::optional<async::OneshotSender<runtime::agent::SubagentWorkerOutcome>> sender = std::move(state->sender);
  state->sender.reset();
  state->mode = LaunchMode::Settled;
  if (noted == LaunchMode::Waiting) {
    // Sent while the lock is held: a launch that finds Settled afterwards finds the outcome too.
    if (sender) (void)sender->send(std::move(outcome));
    co_return;
  }
  // Released before the background completion, which needs nothing from the state; the optional is
  // what lets the guard end early.
  guard.reset();
  if (noted == LaunchMode::Promoted)
    co_await complete_background_subagent(std::move(completion), std::move(outcome));
}

// Receives into a slot that outlives the select, so an outcome that arrived together with another event
// is not lost when that event is chosen.
async::Task<void> receive_into(async::OneshotReceiver<runtime::agent::SubagentWorkerOutcome>& rx, OutcomeSlot slot) {
  *slot = co_await rx.receive();
}

async::Task<runtime::agent::SubagentLaunchOutcome> settled_outcome(async::OneshotReceiver<runtime::agent::SubagentWorkerOutcome>& rx,
                                                   OutcomeSlot slot, std::string display_name) {
  // The select may have chosen the timer or the cancellation before the receive filled the slot.
  // An empty slot therefore means the outcome still has to be fetched from the channel; a filled
  // one must not be received again, since the channel delivers once.
  if (!*slot) *slot = co_await rx.receive();
  if (!**slot) co_return runtime::agent::LaunchFailed{"sub-agent worker finished without result"};
  co_return finish_foreground_outcome(display_name, ***slot);
}

}  // namespace

runtime::agent::SubagentLaunchOutcome finish_foreground_outcome(const std::string& name,
                                                const runtime::agent::SubagentWorkerOutcome& outcome) {
  if (const auto* ok = std::get_if<runtime::agent::WorkerSucceeded>(&outcome)) {
    TLOG_INFO(kLogTarget, "[spawn_subagent] '{}' complete: iterations={}, output_len={}", name,
              ok->output.iterations, ok->output.final_output.size());
    return runtime::agent::LaunchCompleted{ok->output.envelope.output};
  }
  if (const auto* err = std::get_if<runtime::agent::WorkerErrored>(&outcome)) {
    TLOG_WARN(kLogTarget, "[spawn_subagent] sub-agent '{}' failed: {}", name, err->error);
    return runtime::agent::LaunchFailed{"Sub-agent '" + name + "' failed: " + err->error};
  }
  const std::string& message = std::get<runtime::agent::WorkerPanicked>(outcome).message;
  TLOG_ERROR(kLogTarget, "[spawn_subagent] sub-agent '{}' panicked: {}", name, message);
  return runtime::agent::LaunchFailed{"Sub-agent '" + name + "' panicked: " + message};
}

async::Task<runtime::agent::SubagentLaunchOutcome> DefaultSpawnSubagentLauncher::launch_foreground(
    runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const {
  // An early refusal that saves the preparation. Preparing suspends, so a stop can still come in
  // between, and workers->start below has the last word.
  const std::shared_ptr<runtime::agent::AgentWorkerTasks>& workers = services_->base.worker_tasks;
  if (workers && workers->stopped()) co_return runtime::agent::LaunchFailed{runtime::agent::kAgentWorkersStoppedText};
  const std::string agent_id = new_uuid_v4_text();
  const std::filesystem::path transcript = subagent_transcript_target(services_->user_scope.get(), agent_id);
  // Independent of the parent's handle: after promotion the parent's cancellation must not reach it.
  cancellation::CancellationHandle worker_cancel = cancellation::new_cancellation_handle();
  if (auto components = require_run_components(services_->base); !components)
    co_return runtime::agent::LaunchFailed{components.error()};
  auto setup = co_await prepare_subagent_worker(services_, request, parent, worker_cancel, false);
  if (!setup) co_return runtime::agent::LaunchFailed{setup.error()};

  // A requested budget of 0 is raised to 1 ms, 5000 stays 5000, and a request without one gets the
  // default. The same number is reported when the run is promoted.
  const std::uint64_t budget_ms = request.auto_background_after_ms
                                      ? std::max<std::uint64_t>(*request.auto_background_after_ms, 1)
                                      : runtime::agent::kDefaultForegroundBudgetMs;
  auto [tx, rx] = async::make_oneshot<runtime::agent::SubagentWorkerOutcome>();
  auto state = std::make_shared<ForegroundLaunchState>();
  state->sender.emplace(std::move(tx));
  SubagentCompletionContext completion =
      subagent_completion_context(*services_, agent_id, transcript, request, parent);

  logging::Span turn = logging::log_context::turn_span();
  logging::Span agent = logging::log_context::agent_span(turn);
  async::Executor ex = co_await boost::asio::this_coro::executor;
  auto body = [worker = services_->worker, setup = std::move(*setup), completion,
               state]() mutable -> async::Task<void> {
    co_await run_foreground_worker_task(std::move(worker), std::move(setup), std::move(completion),
                                        std::move(state));
  };
  // Without `workers` the task is spawned on its own; with them, a refused start ends the launch
  // before any wait.
  if (!workers) {
    async::spawn(logging::with_span(agent, ex), std::move(body));
  } else if (Status started = workers->start(logging::with_span(agent, ex), worker_cancel, std::move(body));
             !started) {
    co_return runtime::agent::LaunchFailed{started.error().message()};
  }

  // A parent without a handle gets a fresh one that nothing cancels, so the third branch of the
  // select never finishes.
  cancellation::CancellationHandle parent_cancel = parent.cancellation ? parent.cancellation : cancellation::new_cancellation_handle();
  auto slot = std::make_shared<std::optional<Result<runtime::agent::SubagentWorkerOutcome>>>();
  StopWorkerUnlessReleased stop_on_abort{worker_cancel};
  auto first = co_await async::select_random(
      receive_into(rx, slot), services_->clock->sleep_for(std::chrono::milliseconds(budget_ms)),
      cancellation::wait_for_cancellation(parent_cancel));
  stop_on_abort.released = true;
  const std::string& type = request.subagent_type;

  if (first.index() == 0) co_return co_await settled_outcome(rx, slot, type);

  // The timer or the cancellation won the select, but the worker may have finished before this
  // lock was taken. Settled then means its outcome was sent, and that outcome is answered in
  // preference to promoting or cancelling.
  std::optional<async::AsyncMutex::Guard> guard(co_await state->mutex.lock());
  if (state->mode == LaunchMode::Settled) {
    guard.reset();
    co_return co_await settled_outcome(rx, slot, type);
  }
  // The index follows the select's arguments: 1 is the timer, 2 the parent's cancellation.
  if (first.index() == 1) {
    if (state->mode == LaunchMode::Promoted)
      throw std::logic_error(
          "internal error: entered unreachable code: foreground launch cannot re-enter promoted state");
    // The task is registered while the lock is held and before the mode changes. A worker that
    // ends now waits for the lock, so its completion finds the task already in the store.
    if (services_->tasks) {
      runtime::agent::register_async_task(*services_->tasks, runtime::agent::AsyncTaskLaunch{request.description, request.name},
                                 agent_id, transcript, worker_cancel, parent.conversation_id);
    }
    state->sender.reset();
    state->mode = LaunchMode::Promoted;
    guard.reset();
    co_return runtime::agent::LaunchAutoBackgrounded{agent_id, request.name, budget_ms};
  }
  if (state->mode == LaunchMode::Promoted)
    throw std::logic_error(
        "internal error: entered unreachable code: foreground launch cannot observe promoted state after "
        "returning");
  // Settled is set before the worker is told to stop, so whatever it still produces finds that
  // mode and is dropped instead of sent or announced.
  state->sender.reset();
  state->mode = LaunchMode::Settled;
  guard.reset();
  cancellation::cancel_handle_with_reason(worker_cancel, cancellation::CancellationReason::UserCancelled);
  co_return runtime::agent::LaunchFailed{"Sub-agent '" + type + "' cancelled before auto-background promotion"};
}

}  // namespace tarvo::runtime::tools::builtin::agent
