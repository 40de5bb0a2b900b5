#pragma once
// Shared bits of the async tests (the suite is one, `Async`, so helpers are objects, not fixtures).
#include <chrono>
#include <thread>
#include <utility>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "support/wait.h"

namespace tarvo::async::testing {

using namespace std::chrono_literals;

// A started runtime; run() drives a coroutine to its end from the test's thread.
struct TestRuntime {
  explicit TestRuntime(std::size_t io_threads = 2) : rt(Runtime::Options{io_threads, 4}) { rt.start(); }
  template <class T>
  T run(Task<T> task) {
    return block_on(rt.executor(), std::move(task));
  }
  Runtime rt;
};

// Waits, with the tests' deadline, for work that other threads finish.
template <class Pred>
bool eventually(Pred pred) {
  return tarvo::test::wait_until(std::move(pred));
}

}  // namespace tarvo::async::testing
