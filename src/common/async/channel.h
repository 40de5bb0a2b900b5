#pragma once
// Multi-producer channels. make_channel<T>(n) gives a bounded channel whose send() suspends while n values
// wait; make_unbounded_channel<T>() never suspends a sender. Senders are copyable; the receiver is one.
// Closed detection: when the last Sender is gone (or close() is called) the receiver drains what is queued
// and then gets std::nullopt; when the Receiver is gone (or closes), send() fails with kChannelClosedText,
// and a Receiver that is gone drops what was still queued.
// Aborting a receive() leaves queued values queued: a receiver that was woken but is being aborted
// before it resumed takes nothing. Inside `||` or select, though, a receive() that finished but was not
// chosen has its value dropped with the branch: put at most one receive() in a select and list it first
// in select_biased, or select over ready() and then try_receive().
//
//   auto [tx, rx] = make_channel<Event>(128);
//   co_await tx.send(ev);                    // Status: error once the receiver is gone
//   while (auto ev = co_await rx.receive()) handle(*ev);
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/channel_fwd.h"
#include "common/async/task.h"
#include "common/async/waiter.h"
#include "common/result.h"

namespace tarvo::async {

enum class TryError { Empty, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool send_closed = false;    // no more values are accepted
  bool receiver_gone = false;  // the receiving side has closed
  std::deque<WaiterPtr> receivers;
  std::deque<WaiterPtr> senders_waiting;

  // Wakes the first waiter that is still waiting; a woken waiter retries, so wakes never hand values.
  static void wake_one(std::deque<WaiterPtr>& list) {
    while (!list.empty()) {
      auto w = std::move(list.front());
      list.pop_front();
      if (w->wake()) return;
    }
  }
  static void wake_all(std::deque<WaiterPtr>& list) {
    auto all = std::move(list);
    list.clear();
    for (auto& w : all) w->wake();
  }
  static void forget(std::deque<WaiterPtr>& list, const WaiterPtr& w) { std::erase(list, w); }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_with(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, suspending while a bounded channel is full. Fails once the channel is closed.
  Task<Status> send(T value) {
    for (;;) {
      auto w = detail::make_waiter();
      {
        std::lock_guard lock(s_->mutex);
        if (s_->send_closed || s_->receiver_gone) co_return fail(kChannelClosedText);
        if (s_->queue.size() < s_->capacity) {
          s_->queue.push_back(std::move(value));
          detail::ChannelState<T>::wake_one(s_->receivers);
          co_return Status{};
        }
        s_->senders_waiting.push_back(w);
      }
      if (co_await w->wait()) {
        {
          std::lock_guard lock(s_->mutex);
          detail::ChannelState<T>::forget(s_->senders_waiting, w);
        }
        throw_aborted();
      }
    }
  }

  // Queues without waiting: Full when a bounded channel is full, Closed once closed.
  tl::expected<void, TryError> try_send(T value) {
    std::lock_guard lock(s_->mutex);
    if (s_->send_closed || s_->receiver_gone) return tl::unexpected(TryError::Closed);
    if (s_->queue.size() >= s_->capacity) return tl::unexpected(TryError::Full);
    s_->queue.push_back(std::move(value));
    detail::ChannelState<T>::wake_one(s_->receivers);
    return {};
  }

  // Closes the channel for every sender; the receiver still drains what is queued.
  void close() {
    std::lock_guard lock(s_->mutex);
    s_->send_closed = true;
    detail::ChannelState<T>::wake_all(s_->receivers);
    detail::ChannelState<T>::wake_all(s_->senders_waiting);
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->send_closed || s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_with(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    auto s = std::move(s_);  // may be the last reference: keep the state alive past the unlock
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) {
      s->send_closed = true;
      detail::ChannelState<T>::wake_all(s->receivers);
    }
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; std::nullopt once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    for (bool woken = false;; woken = true) {
      if (woken) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
      }
      auto w = detail::make_waiter();
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->queue.empty()) {
          std::optional<T> out(std::move(s_->queue.front()));
          s_->queue.pop_front();
          detail::ChannelState<T>::wake_one(s_->senders_waiting);
          co_return out;
        }
        if (s_->send_closed || s_->receiver_gone) co_return std::nullopt;
        s_->receivers.push_back(w);
      }
      if (co_await w->wait()) {
        {
          std::lock_guard lock(s_->mutex);
          detail::ChannelState<T>::forget(s_->receivers, w);
        }
        throw_aborted();
      }
    }
  }

  // Waits until a value is queued or the channel is closed, taking nothing. The lossless way to wait on
  // several channels at once: select over ready() and then try_receive(), since a select whose branches
  // are receive() calls drops the value of a receive that finished but was not chosen.
  Task<void> ready() {
    for (;;) {
      auto w = detail::make_waiter();
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->queue.empty() || s_->send_closed || s_->receiver_gone) co_return;
        s_->receivers.push_back(w);
      }
      if (co_await w->wait()) {
        {
          std::lock_guard lock(s_->mutex);
          detail::ChannelState<T>::forget(s_->receivers, w);
        }
        throw_aborted();
      }
    }
  }

  tl::expected<T, TryError> try_receive() {
    std::lock_guard lock(s_->mutex);
    if (!s_->queue.empty()) {
      T out(std::move(s_->queue.front()));
      s_->queue.pop_front();
      detail::ChannelState<T>::wake_one(s_->senders_waiting);
      return out;
    }
    if (s_->send_closed || s_->receiver_gone) return tl::unexpected(TryError::Closed);
    return tl::unexpected(TryError::Empty);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
    detail::ChannelState<T>::wake_all(s_->senders_waiting);
    detail::ChannelState<T>::wake_all(s_->receivers);
  }

  // Gone for good: what is queued can never be received, so it is dropped now rather than with the last
  // sender, since a queued value may hold what a sender waits on (a reply slot) and so keep it waiting.
  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed after the unlock: a value's destructor may wake another task
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      dropped.swap(s_->queue);
      detail::ChannelState<T>::wake_all(s_->senders_waiting);
      detail::ChannelState<T>::wake_all(s_->receivers);
    }
    s_.reset();
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_with(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_with(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  return make_channel_with<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel_with<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace tarvo::async
