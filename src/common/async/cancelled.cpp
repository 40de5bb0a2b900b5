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
  if (token.is_cancelled()) co_return WakeReason::Cancelled;
  const auto which = co_await select_biased(clock.sleep_until(deadline), cancelled(token));
  co_return which.index() == 0 ? WakeReason::Elapsed : WakeReason::Cancelled;
}

Task<WakeReason> sleep_or_cancel(Duration d, CancelToken token, Clock& clock) {
  return sleep_until_or_cancel(clock.now() + d, std::move(token), clock);
}

}  // namespace tarvo::async
