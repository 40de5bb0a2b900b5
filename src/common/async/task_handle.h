#pragma once
// TaskHandle: the handle of a spawned task (common/async/spawn.h starts them), for a class that keeps one.
// abort() cancels the task's CancelToken and aborts whatever it awaits; join() gives how it ended;
// dropping the handle leaves the task running.
#include <memory>
#include <utility>

#include "common/async/task_fwd.h"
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
  friend TaskHandle spawn_with_token(Executor, CancelToken, Task<void>);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` with `token` as the task's token (abort() cancels it).
TaskHandle spawn_with_token(Executor ex, CancelToken token, Task<void> task);

}  // namespace tarvo::async
