#pragma once
// What the permission and interaction steps of a turn share: the turn's handles, freeing and retaking the
// run slot around a wait for the user, the wait itself (the answer raced against a 50 ms tick that
// watches the turn's cancellation) and the error result that stands in for a call the user refused.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async/clock.h"
#include "common/async/oneshot.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "runtime/chat/chat_turn_driver.h"
#include "runtime/chat/chat_turn_tool_results.h"
#include "runtime/chat/tool_round_driver.h"
#include "runtime/chat/turn_stage_tracker.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::runtime::chat {

inline constexpr std::chrono::milliseconds kHumanWaitTick{50};
// Results the driver makes itself carry this size limit.
inline constexpr std::uint64_t kDriverResultSizeLimit = 8000;

struct HumanWaitContext {
  std::shared_ptr<RuntimeChatTurnDriver> driver;
  std::shared_ptr<query_engine::QueryEngine> engine;
  agent::AgentRunContext run_context;          // conversation, run, permission mode and the turn's cancellation
  TurnStageTracker* tracker = nullptr;  // the turn's; owned by the turn, which outlives every step
};

// Frees the run slot; a failure only warns (the wait goes on holding the slot).
async::Task<void> suspend_run_for_interaction(HumanWaitContext ctx);
// Retakes the slot; nothing without a suspension control.
async::Task<Status> resume_run_after_interaction(HumanWaitContext ctx);

// Announces one event of the turn's run on its bus.
async::Task<Status> emit_turn_runtime_event(HumanWaitContext ctx, events::RuntimeEvent event);
template <class E>
async::Task<Status> emit_turn_event(HumanWaitContext ctx, E event) {
  co_return co_await emit_turn_runtime_event(std::move(ctx), events::RuntimeEvent(std::move(event)));
}

// A failed Completed result with a fresh "tool-" id, announced as ToolCompleted first.
async::Task<Result<query_engine::ToolCallOutcome>> refused_call_result(HumanWaitContext ctx, std::string tool_call_id,
                                                         std::string tool_name, std::string text);

// Waits for the answer on `rx`; every tick while the turn is cancelled calls `on_cancelled` (which answers
// through the control plane, so the answer then arrives on `rx`). A dropped sender gives `closed`.
template <class T>
async::Task<T> await_human_answer(async::OneshotReceiver<T>* rx, cancellation::CancellationHandle cancel,
                                  std::function<void()> on_cancelled, std::function<T()> closed) {
  for (;;) {
    // The answer is listed first on purpose: a receive that completed is never dropped for the tick that
    // fired beside it (a finished branch that loses a select loses its value, and a one-shot has no other).
    auto which = co_await async::select_biased(rx->receive(), async::sleep_for(kHumanWaitTick));
    if (which.index() == 0) {
      auto& answer = std::get<0>(which);
      if (answer) co_return std::move(*answer);
      co_return closed();
    }
    if (cancellation_byte(cancel) != 0) on_cancelled();
  }
}

}  // namespace tarvo::runtime::chat
