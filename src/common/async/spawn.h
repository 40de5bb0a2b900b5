#pragma once
// spawn: starts a detached task and gives a TaskHandle that aborts it and can be awaited. Dropping the
// handle leaves the task running. abort() cancels the task's CancelToken and aborts whatever it awaits
// (its current co_await throws operation_aborted); join() gives how it ended.
//
//   auto h = spawn(rt.executor(), [&](CancelToken t) -> Task<void> { co_await pump(t); });
//   h.abort();
//   Status s = co_await h.join();   // error kTaskAbortedText
#include <functional>
#include <memory>
#include <type_traits>

#include "common/async/task.h"
#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::async {

inline constexpr const char* kTaskAbortedText = "task aborted";

class TaskHandle {
 public:
  TaskHandle() = default;

  // Idempotent and thread-safe; no effect once the task has ended.
  void abort() const;
  bool is_finished() const;
  // Waits for the end: success, kTaskAbortedText, or "task failed: <what>" for an escaped exception.
  // Aborting the joiner does not abort the task.
  Task<Status> join() const;
  // Cancelled by abort(); hand it to code the task calls.
  CancelToken token() const;

  struct State;

 private:
  friend TaskHandle spawn(Executor, std::function<Task<void>(CancelToken)>);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// `make_task` is kept alive until the task ends, so a lambda coroutine may use its captures.
TaskHandle spawn(Executor ex, std::function<Task<void>(CancelToken)> make_task);

template <class F>
requires(std::is_invocable_r_v<Task<void>, F&> && !std::is_invocable_v<F&, CancelToken>) TaskHandle
    spawn(Executor ex, F make_task) {
  return spawn(std::move(ex), std::function<Task<void>(CancelToken)>(
                                  [f = std::move(make_task)](CancelToken) mutable { return f(); }));
}

// An already created task. Careful: a lambda coroutine called on the spot dies with its captures; pass
// the lambda itself instead.
TaskHandle spawn(Executor ex, Task<void> task);

}  // namespace tarvo::async
