/*
 * Starts a command as a coroutine on the fixture's runtime and blocks the test thread until its
 * result arrives or 60 seconds pass.
 */
#include "shell_fixture.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"

namespace tarvo::runtime::tools::builtin::shell_test {

Result<ShellRunResult> ShellFixture::run(ShellRunRequest r) {
  auto future =
      boost::asio::co_spawn(rt_.executor(), run_powershell_foreground(std::move(r)), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not finish within 60 s";
    return fail("the run did not finish in time");
  }
  // An exception that escaped the coroutine is rethrown here.
  return future.get();
}

}  // namespace tarvo::runtime::tools::builtin::shell_test
