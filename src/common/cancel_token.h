#pragma once
// CancelToken: a shared, thread-safe "stop this work" flag. Cancelling is idempotent; callbacks registered
// with on_cancel run once (at once when already cancelled); child tokens are cancelled with their parent
// but never cancel it. Blocking code polls is_cancelled(); coroutines await it through common/async.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvo {

class CancelToken {
  struct State;

 public:
  // Keeps a callback registered while alive; dropping it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken() : state_(std::make_shared<State>()) {}

  // A token that is cancelled when this one is (and may be cancelled on its own).
  CancelToken child() const;
  // A token cancelled as soon as any of `parents` is (a link across trees: a run's token and a
  // connection's token, say); cancelling it reaches none of them. Cancelled at once if one already is.
  static CancelToken linked(const std::vector<CancelToken>& parents);

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Runs `fn` once on cancellation, on the cancelling thread; at once (on this thread) when already
  // cancelled.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    Registration parent_link;         // a child's registration on its parent, dropped with the child
    std::vector<Registration> links;  // a linked token's registrations on its parents
  };
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarvo
