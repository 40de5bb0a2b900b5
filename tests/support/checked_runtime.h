#pragma once
// The runtime settings for tests of coroutine code: one I/O thread (so a handler that blocks holds up
// everything, as it would under load) and the stall detector on, failing the running test with the held
// thread's stack when one handler keeps the I/O thread longer than the bound.
#include <chrono>
#include <cstddef>

#include <gtest/gtest.h>

#include "common/async/runtime.h"

namespace tarvo::test {

// Generous for sanitizer builds on a busy machine, far below what a blocking wait or a disk sync costs.
inline constexpr std::chrono::milliseconds kTestStallBound{200};

inline async::Runtime::Options checked_runtime_options(std::size_t blocking_threads = 4) {
  async::Runtime::Options options;
  options.io_threads = 1;
  options.blocking_threads = blocking_threads;
  options.stall_detector = async::StallDetectorOptions{
      kTestStallBound, [](const async::StallReport& report) { ADD_FAILURE() << report.text(); }};
  return options;
}

}  // namespace tarvo::test
