#pragma once
// Waiting in a test for something another thread or process brings about and that gives no signal of its
// own (a file appearing, a process group emptying, a peer's port opening). Every wait has a deadline, so a
// regression fails the test with a message instead of hanging it until the suite's timeout. Prefer the
// fixture's own signal (a condition variable, a latch) where there is one.
#include <chrono>
#include <thread>

namespace tarvo::test {

// Generous on purpose: a loaded machine may be slow, and only a failing test ever waits this long.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// True as soon as `done()` holds; false when `limit` passed first.
template <class Pred>
[[nodiscard]] bool wait_until(Pred done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Polling: the condition has no signal to wait on. 1 ms keeps the wait short without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvo::test
