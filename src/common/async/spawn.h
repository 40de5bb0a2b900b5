#pragma once
// spawn: starts a detached task and gives a TaskHandle that aborts it and can be awaited. Dropping the
// handle leaves the task running. abort() cancels the task's CancelToken and aborts whatever it awaits
// (its current co_await throws operation_aborted); join() gives how it ended.
//
//   auto h = spawn(rt.executor(), [&](CancelToken t) -> Task<void> { co_await pump(t); });
//   h.abort();
//   Status s = co_await h.join();   // error kTaskAbortedText
#include <memory>
#include <type_traits>

#include "common/async/task.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"

namespace tarvo::async {

// `make_task` (any callable, also move-only, taking the task's CancelToken or nothing) is kept alive
// until the task ends, so a lambda coroutine may use its captures.
template <class F>
requires(std::is_invocable_r_v<Task<void>, F&, CancelToken> ||
         std::is_invocable_r_v<Task<void>, F&>) TaskHandle spawn(Executor ex, F make_task) {
  CancelToken token;
  auto holder = std::make_shared<F>(std::move(make_task));
  auto body = [](std::shared_ptr<F> h, CancelToken t) -> Task<void> {
    if constexpr (std::is_invocable_r_v<Task<void>, F&, CancelToken>) {
      co_await (*h)(std::move(t));
    } else {
      co_await (*h)();
    }
  };
  return spawn_with_token(std::move(ex), token, body(std::move(holder), token));
}

// An already created task. Careful: a lambda coroutine called on the spot dies with its captures; pass
// the lambda itself instead.
inline TaskHandle spawn(Executor ex, Task<void> task) {
  return spawn_with_token(std::move(ex), {}, std::move(task));
}

}  // namespace tarvo::async
