#pragma once
// Waiter: one suspended coroutine that another thread completes. It completes exactly once, either by
// wake() (from any thread) or by Asio cancellation of the awaiting operation, whichever comes first, so a
// primitive can tell a granted wait from an aborted one without races. The synchronisation primitives keep
// queues of these.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "common/async/task_fwd.h"

namespace tarvo::async::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using ErrorCode = boost::system::error_code;

  // Completes the wait with `ec` unless it has completed already; true when this call completed it.
  bool wake(ErrorCode ec = {});
  bool done() const;

  // Suspends until woken; gives the wake's code, or operation_aborted when cancelled first.
  Task<ErrorCode> wait();

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [self = shared_from_this()](auto handler) mutable { self->start(std::move(handler)); }, token);
  }

 private:
  // The suspended coroutine's handler with its executor kept busy, type-erased.
  struct Pending {
    virtual ~Pending() = default;
    virtual void resume(ErrorCode ec) = 0;
  };
  template <class Handler>
  struct PendingImpl final : Pending {
    explicit PendingImpl(Handler&& h)
        : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    // defer: from an I/O thread the woken coroutine runs next on this thread, which keeps a hop between
    // two tasks off the cross-thread wake-up path.
    void resume(ErrorCode ec) override { asio::defer(asio::append(std::move(handler), ec)); }
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
    Handler handler;
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        // The pending wait counts as outstanding work, so an io_context does not run out of work while a
        // thread elsewhere is about to wake it.
        pending_ = std::make_unique<PendingImpl<Handler>>(std::move(handler));
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = weak_from_this();
          slot.assign([weak](asio::cancellation_type) {
            if (auto self = weak.lock()) self->wake(asio::error::operation_aborted);
          });
        }
        return;
      }
    }
    asio::post(asio::append(std::move(handler), result_));
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  ErrorCode result_;
  std::unique_ptr<Pending> pending_;
};

using WaiterPtr = std::shared_ptr<Waiter>;
inline WaiterPtr make_waiter() { return std::make_shared<Waiter>(); }

}  // namespace tarvo::async::detail
