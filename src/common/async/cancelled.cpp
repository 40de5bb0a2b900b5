/*
 * Turns a CancelToken's callback into something a coroutine can await, and races that wait against
 * a clock's sleep.
 */
#include "common/async/cancelled.h"

#include "common/async/select.h"
#include "common/async/task.h"
#include "common/async/waiter.h"

namespace tarvo::async {

Task<void> cancelled(CancelToken token) {
  if (token.is_cancelled()) co_return;
  auto waiter = detail::make_waiter();
  auto registration = token.on_cancel([waiter] { waiter->wake(); });
  auto ec = co_await waiter->wait();
  if (ec) throw_aborted();
}

Task<WakeReason> sleep_until_or_cancel(Clock::MonoTime deadline, CancelToken token, Clock& clock) {
  // Answers before the clock is asked, so cancellation wins even over a deadline already past.
  if (token.is_cancelled()) co_return WakeReason::Cancelled;
  // The token first: when both are done, the cancellation is what the caller must hear.
  const auto which = co_await select_biased(cancelled(token), clock.sleep_until(deadline));
  co_return which.index() == 0 ? WakeReason::Cancelled : WakeReason::Elapsed;
}

// Not a coroutine itself: the deadline is fixed at the call, so time passing before the task is
// awaited counts towards `d`.
Task<WakeReason> sleep_or_cancel(Duration d, CancelToken token, Clock& clock) {
  return sleep_until_or_cancel(clock.now() + d, std::move(token), clock);
}

}  // namespace tarvo::async
