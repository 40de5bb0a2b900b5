#pragma once
// The cancellation signal of a conversation's run: a boolean with a version (false until cancellation is
// requested), one sending side and any number of receivers that can wait for the next change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/async/waiter.h"

namespace tarvo::async {

namespace detail {
struct CancelSignalState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<detail::WaiterPtr> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : woken) w->wake();
  }
};
}  // namespace detail

class CancelSignalReceiver {
 public:
  // The current value.
  bool current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }
  // Waits for a change not yet seen by this receiver: true for a change, false when the sending side is gone.
  Task<bool> changed();

 private:
  friend class CancelSignalSender;
  explicit CancelSignalReceiver(std::shared_ptr<detail::CancelSignalState> s) : state_(std::move(s)) {
    seen_ = state_->version;
  }
  std::shared_ptr<detail::CancelSignalState> state_;
  std::uint64_t seen_ = 0;
};

class CancelSignalSender {
 public:
  explicit CancelSignalSender(bool initial = false) : state_(std::make_shared<detail::CancelSignalState>()) {
    state_->value = initial;
  }
  CancelSignalSender(CancelSignalSender&& other) noexcept = default;
  CancelSignalSender& operator=(CancelSignalSender&&) = delete;
  CancelSignalSender(const CancelSignalSender&) = delete;
  ~CancelSignalSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all(lock);
  }

  // Sets the value (a new version even when it is the same value) and wakes every waiting receiver.
  void send(bool value) {
    std::unique_lock lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    state_->wake_all(lock);
  }
  // A receiver that has seen the current version.
  CancelSignalReceiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return CancelSignalReceiver(state_);
  }

 private:
  std::shared_ptr<detail::CancelSignalState> state_;
};

}  // namespace tarvo::async
