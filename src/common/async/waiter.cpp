#include "common/async/waiter.h"

#include <boost/asio/append.hpp>
#include <boost/system/system_error.hpp>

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
  if (pending) pending->resume(ec);
  return true;
}

bool Waiter::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace detail
}  // namespace tarvo::async
