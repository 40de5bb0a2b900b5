#pragma once
// One-shot channel: one value, sent once, received once. The receiver learns when the sender was dropped
// without sending (kOneshotDroppedText); the sender learns when the receiver is gone (send() is false).
//
//   auto [reply_tx, reply_rx] = make_oneshot<Answer>();
//   queue.try_send(Request{..., std::move(reply_tx)});
//   Result<Answer> a = co_await reply_rx.receive();
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/oneshot_sender.h"
#include "common/async/task.h"
#include "common/async/waiter.h"
#include "common/result.h"

namespace tarvo::async {

inline constexpr const char* kOneshotDroppedText = "reply channel closed";

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or kOneshotDroppedText when the sender went away without sending. May be awaited again
  // after an aborted wait; the value is taken by the first successful receive().
  Task<Result<T>> receive() {
    for (;;) {
      auto w = detail::make_waiter();
      {
        std::lock_guard lock(s_->mutex);
        if (s_->value) {
          Result<T> out(std::move(*s_->value));
          s_->value.reset();
          co_return out;
        }
        if (s_->sender_gone) co_return fail(kOneshotDroppedText);
        s_->waiter = w;
      }
      if (co_await w->wait()) throw_aborted();
    }
  }

  // Empty while nothing was sent yet (check is_closed() for a dropped sender).
  std::optional<T> try_receive() {
    std::lock_guard lock(s_->mutex);
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->sender_gone && !s_->value;
  }

 private:
  friend struct detail::OneshotFactory<T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);    // may be the last reference: keep the state alive past the unlock
    std::optional<T> dropped;  // destroyed after the unlock: its destructor may take other locks
    std::lock_guard lock(s->mutex);
    s->receiver_gone = true;
    dropped.swap(s->value);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

namespace detail {
template <class T>
struct OneshotFactory {
  static std::pair<OneshotSender<T>, OneshotReceiver<T>> make() {
    auto s = std::make_shared<OneshotState<T>>();
    return std::pair<OneshotSender<T>, OneshotReceiver<T>>(OneshotSender<T>(s), OneshotReceiver<T>(s));
  }
};
}  // namespace detail

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  return detail::OneshotFactory<T>::make();
}

}  // namespace tarvo::async
