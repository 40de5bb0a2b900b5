#pragma once
// The runtime settings for tests of coroutine code: one I/O thread (so a handler that blocks holds up
// everything, as it would under load) and the stall detector on, failing the running test with the held
// thread's stack when one handler keeps the I/O thread longer than the bound, and when a blocking helper (a
// sync, a canonical path, a process wait) is called there at all (guard_blocking_calls below; every runtime
// of a test program reports so by default, support/blocking_call_report.cpp).
#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "common/async/runtime.h"

namespace tarvo::test {

// Room for a sanitizer build's slower handlers, far below what a blocking wait or a disk sync costs.
inline constexpr std::chrono::milliseconds kTestStallBound{50};

// The failure of the running test for each blocking helper called on an I/O thread.
inline void guard_blocking_calls(async::Runtime::Options& options) {
  options.on_blocking_call = [](const std::string& report) { ADD_FAILURE() << report; };
}

// Any thread counts, no stall bound, and the failure of the running test when a blocking helper is
// called on an I/O thread: for fixtures whose servers run beside the test.
inline async::Runtime::Options guarded_runtime_options(std::size_t io_threads, std::size_t blocking_threads) {
  async::Runtime::Options options;
  options.io_threads = io_threads;
  options.blocking_threads = blocking_threads;
  guard_blocking_calls(options);
  return options;
}

inline async::Runtime::Options checked_runtime_options(std::size_t blocking_threads = 4) {
  async::Runtime::Options options;
  options.io_threads = 1;
  options.blocking_threads = blocking_threads;
  options.stall_detector = async::StallDetectorOptions{
      kTestStallBound, [](const async::StallReport& report) { ADD_FAILURE() << report.text(); }};
  guard_blocking_calls(options);
  return options;
}

}  // namespace tarvo::test
