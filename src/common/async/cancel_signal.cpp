/*
 * Waits by comparing versions, so several sends between two calls count as one change.
 */
#include "common/async/cancel_signal.h"

#include "common/async/task.h"

namespace tarvo::async {

Task<bool> CancelSignalReceiver::changed() {
  for (;;) {
    auto waiter = detail::make_waiter();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return true;
      }
      // Checked after the version, so a last send() before the sender went is still reported.
      if (!state_->sender_alive) co_return false;
      state_->waiters.push_back(waiter);
    }
    auto ec = co_await waiter->wait();
    if (ec) throw_aborted();
  }
}

}  // namespace tarvo::async
