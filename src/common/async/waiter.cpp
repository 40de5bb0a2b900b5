/*
 * Completes a suspended coroutine once: the first wake() fixes the outcome under the mutex, and a
 * handler that arrives before or after it gets that code.
 */
#include "common/async/waiter.h"

#include <boost/asio/append.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/task.h"

namespace tarvo::async {

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace detail {

bool Waiter::wake(ErrorCode ec) {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    result_ = ec;
    pending.swap(pending_);
  }
  // Resumed after the lock is released; null when no wait has started yet, in which case start()
  // posts the stored result_.
  if (pending) pending->resume(ec);
  return true;
}

bool Waiter::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

Task<Waiter::ErrorCode> Waiter::wait() {
  ErrorCode ec;
  co_await async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>{}, ec));
  co_return ec;
}

}  // namespace detail
}  // namespace tarvo::async
