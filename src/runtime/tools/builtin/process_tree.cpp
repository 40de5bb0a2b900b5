/*
 * Ends or awaits a child process from coroutines: the kill hands its blocking calls to a worker
 * thread, while the wait suspends between non-blocking status checks.
 */
#include "runtime/tools/builtin/process_tree.h"

#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::runtime::tools::builtin {

async::Task<void> kill_process_tree(std::shared_ptr<platform::Child> child) {
  // The lambda holds its own shared pointer, so the child outlives the work on the other thread.
  auto work = [child] {
    (void)child->kill_tree();
    (void)child->wait_for(kTreeKillWait);
  };
  (void)co_await async::run_blocking(std::move(work));
}

async::Task<Result<platform::ExitStatus>> wait_for_exit(std::shared_ptr<platform::Child> child) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // A duplicate, since the stream descriptor closes what it owns; without one the loop polls.
  auto handle = platform::duplicate_native_handle(child->exit_handle());
  std::optional<asio::posix::stream_descriptor> exit_fd;
  if (handle) exit_fd.emplace(executor, static_cast<int>(handle->value));
  for (;;) {
    // Checked before any waiting, so a child already ended returns at once; an empty status means
    // still running.
    auto st = child->try_wait();
    if (!st) co_return fail(st.error());
    if (*st) co_return **st;
    if (exit_fd) {
      co_await exit_fd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      // No pidfd on this kernel: look again shortly.
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tarvo::runtime::tools::builtin
