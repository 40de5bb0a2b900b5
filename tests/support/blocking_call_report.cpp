// Every runtime of a test program reports a blocking helper called on one of its I/O threads as a failure
// of the running test (a fixture may still route its own runtime's reports elsewhere), and every program
// of this build that a test starts aborts at such a call with the report on its standard error. Both are
// set while the process loads, before any thread runs.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/async/runtime.h"

namespace tarvo::test {
namespace {

[[maybe_unused]] const bool g_reported = [] {
  async::Runtime::set_default_blocking_call_report(
      [](const std::string& report) { ADD_FAILURE() << report; });
  // Read by the programs' start; a value already there (0, to watch the reports instead) is kept.
  ::setenv("TARVO_ABORT_ON_BLOCKING_CALL", "1", 0);
  return true;
}();

}  // namespace
}  // namespace tarvo::test
