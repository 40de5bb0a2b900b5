/*
 * Waiters queue in arrival order under one mutex; a permit is stored only when notify_one() finds
 * none it can wake.
 */
#include "common/async/notify.h"

#include "common/async/task.h"
#include "common/async/waiter.h"

namespace tarvo::async {

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter whose wake() returns false uses up nothing; the next in line is tried.
    if (w->wake()) return;
  }
  permit_ = true;
}

void Notify::notify_waiters() {
  std::deque<detail::WaiterPtr> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiters_);
  }
  for (auto& w : all) w->wake();
}

Task<void> Notify::notified() {
  auto waiter = detail::make_waiter();
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    // Queued under the same lock that checked the permit, so no notification slips in between.
    waiters_.push_back(waiter);
  }
  if (co_await waiter->wait()) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
    throw_aborted();
  }
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tarvo::async
