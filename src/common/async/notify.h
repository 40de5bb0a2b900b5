#pragma once
// Notify: wakes waiting coroutines without a value. notify_one() wakes the longest waiter or, when nobody
// waits, stores a single permit that the next notified() consumes at once (several notify_one() calls
// with nobody waiting still store one permit). notify_waiters() wakes everyone waiting now and stores
// nothing.
//
//   Notify changed;
//   producer: changed.notify_one();
//   consumer: for (;;) { co_await changed.notified(); drain(); }
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/async/task_fwd.h"

namespace tarvo::async {

namespace detail {
class Waiter;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes on a notification (or a stored permit). Throws operation_aborted when aborted; an aborted
  // wait consumes nothing.
  Task<void> notified();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace tarvo::async
