#pragma once
// The sending side of a one-shot channel (common/async/oneshot.h), for a class that keeps the sender of a
// reply it owes: this half needs no coroutine machinery.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/waiter.h"

namespace tarvo::async {

template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterPtr waiter;
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->wake();
  }
};
// Builds the two ends, whose constructors only it may call (a friend function template with a deduced
// return type is not understood alike by every compiler).
template <class T>
struct OneshotFactory;
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false (and the value is dropped) when the receiver is gone or it was sent before.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->receiver_gone || s_->value || s_->sender_gone) return false;
    s_->value.emplace(std::move(value));
    s_->sender_gone = true;
    s_->wake();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  friend struct detail::OneshotFactory<T>;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);  // may be the last reference: keep the state alive past the unlock
    std::lock_guard lock(s->mutex);
    s->sender_gone = true;
    s->wake();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

}  // namespace tarvo::async
