/*
 * Runs a task on its own strand and records how it ended for any number of joiners.
 * spawn_with_token starts run_task; its completion handler stores the outcome and wakes those
 * queued by join(). abort() marks the request under the mutex, then cancels the token and emits
 * the signal on the strand.
 */
#include "common/async/spawn.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/task.h"
#include "common/async/waiter.h"

namespace tarvo::async {

// Shared by the handles, the running task and its completion handler, so it outlives a dropped
// handle and the signal stays valid while the task may still be bound to it.
struct TaskHandle::State {
  State(Executor ex, CancelToken t) : strand(asio::make_strand(std::move(ex))), token(std::move(t)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  CancelToken token;
  std::mutex mutex;
  // Empty until the task ends, then set once; join() and abort() take its presence as the end.
  std::optional<Status> outcome;
  bool abort_requested = false;
  bool started = false;  // strand only
  std::vector<detail::WaiterPtr> joiners;
};

namespace {

// A null `e` means success. operation_aborted gives kTaskAbortedText only if abort() was called; a
// task that meets that error otherwise, say from a closed socket, reports an ordinary failure.
Status outcome_of(std::exception_ptr e, bool aborted) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& ex) {
    // A combinator whose branches all failed; the first one tells why.
    return outcome_of(ex.first_exception(), aborted);
  } catch (const boost::system::system_error& ex) {
    if (aborted && ex.code() == asio::error::operation_aborted) return fail(kTaskAbortedText);
    return fail(std::string("task failed: ") + ex.what());
  } catch (const std::exception& ex) {
    return fail(std::string("task failed: ") + ex.what());
  } catch (...) {
    return fail("task failed: unknown exception");
  }
}

}  // namespace

namespace {

// Marks the start, so that an abort arriving before it is not emitted into a coroutine that has not
// begun (Asio's co_spawn does not survive that); such a task ends at once instead.
Task<void> run_task(std::shared_ptr<TaskHandle::State> s, Task<void> task) {
  s->started = true;
  {
    std::lock_guard lock(s->mutex);
    if (s->abort_requested) throw_aborted();
  }
  co_await std::move(task);
}

}  // namespace

TaskHandle spawn_with_token(Executor ex, CancelToken token, Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>(std::move(ex), std::move(token));
  asio::co_spawn(state->strand, run_task(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   std::vector<detail::WaiterPtr> joiners;
                   {
                     std::lock_guard lock(state->mutex);
                     state->outcome = outcome_of(e, state->abort_requested);
                     // Taken in the same locked step that sets the outcome, so a later join()
                     // finds the outcome instead of queueing; the wakes then run without the lock.
                     joiners.swap(state->joiners);
                   }
                   for (auto& j : joiners) j->wake();
                 }));
  return TaskHandle(state);
}

void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Repeated aborts do nothing, and one that comes after the end leaves the token uncancelled.
    if (state_->outcome || state_->abort_requested) return;
    // Set before the dispatch, so a task that has not begun sees it in run_task and throws there.
    state_->abort_requested = true;
  }
  state_->token.cancel();
  // The signal belongs to the task's strand; emitting there cannot race the task's own await.
  asio::dispatch(state_->strand, [s = state_] {
    bool done;
    {
      std::lock_guard lock(s->mutex);
      done = s->outcome.has_value();
    }
    // By the time this runs the task may have ended, or not yet started; neither gets a signal.
    if (!done && s->started) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::is_finished() const {
  // An empty handle counts as finished, and join() on it gives a default Status at once.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->outcome.has_value();
}

Task<Status> TaskHandle::join() const {
  if (!state_) co_return Status{};
  auto waiter = detail::make_waiter();
  {
    std::lock_guard lock(state_->mutex);
    // Checking the outcome and queueing under one lock leaves no gap in which the task could end
    // without waking this joiner.
    if (state_->outcome) co_return *state_->outcome;
    state_->joiners.push_back(waiter);
  }
  // Aborting a join withdraws only this waiter; the task itself runs on.
  if (co_await waiter->wait()) {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->joiners, waiter);
    throw_aborted();
  }
  std::lock_guard lock(state_->mutex);
  // The completion handler sets the outcome before waking joiners, so it is present here.
  co_return *state_->outcome;
}

CancelToken TaskHandle::token() const { return state_ ? state_->token : CancelToken{}; }

}  // namespace tarvo::async
