// The stall detector: a handler that keeps the (one) I/O thread past the bound is reported once, with
// that thread's stack; short handlers never are; a runtime without it runs no watchdog.
#include "common/async/stall_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"

// Outside any anonymous namespace, so its name is exported and shows in the reported stack even without
// debug information; kept out of line for the same reason.
[[gnu::noipa]] void tarvo_test_hold_io_thread(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  asm volatile("");  // not a tail call: the frame stays on the stack while it sleeps
}

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;

struct Reports {
  std::mutex mutex;
  std::vector<StallReport> seen;
  std::function<void(const StallReport&)> sink() {
    return [this](const StallReport& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

Runtime::Options watched(Reports& reports, std::chrono::milliseconds bound) {
  Runtime::Options o;
  o.io_threads = 1;
  o.blocking_threads = 1;
  o.stall_detector = StallDetectorOptions{bound, reports.sink()};
  return o;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(IoThreadStall, HandlerHoldingTheIoThreadIsReportedOnceWithItsStack) {
  Reports reports;
  Runtime rt(watched(reports, 50ms));
  rt.start();
  std::atomic<bool> done{false};
  asio::post(rt.io_context(), [&] {
    tarvo_test_hold_io_thread(600ms);
    done = true;
  });
  for (int i = 0; i < 10000 && !done; ++i) std::this_thread::sleep_for(1ms);  // the held thread signals nothing but its flag: polled, within the bound
  ASSERT_TRUE(done.load()) << "the holding handler never ended";
  // The stack is taken while the handler still runs; naming its functions (the first time, reading the
  // program's debug information) may end after it.
  for (int i = 0; i < 60000 && reports.count() == 0; ++i) std::this_thread::sleep_for(1ms);  // the report signals nothing but its count: polled, within the bound
  ASSERT_EQ(reports.count(), 1u) << "one stall, one report";
  const auto& r = reports.seen.front();
  EXPECT_GE(r.held, 50ms);
  EXPECT_NE(r.trace.find("tarvo_test_hold_io_thread"), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("I/O thread held for at least"), std::string::npos);
  rt.stop();
}

TEST(IoThreadStall, ShortHandlersAndIdleTimeAreNeverReported) {
  Reports reports;
  Runtime rt(watched(reports, 100ms));
  rt.start();
  // A stream of short handlers and a few idle stretches, for well over the bound in total.
  for (int round = 0; round < 10; ++round) {
    block_on(rt.executor(), []() -> Task<void> {
      for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::this_thread::sleep_for(5ms);  // a short hold is no stall
    }());
    std::this_thread::sleep_for(30ms);  // an idle stretch: the time itself is what is tested
  }
  rt.stop();
  EXPECT_EQ(reports.count(), 0u) << reports.seen.front().text();
}

TEST(IoThreadStall, OffUnlessTheRuntimeAsksForIt) {
  const std::size_t before = thread_count();
  {
    Runtime plain(Runtime::Options{1, 1});
    plain.start();
    EXPECT_LE(thread_count(), before + 2) << "one I/O thread and one blocking thread, no watchdog";
    plain.stop();
  }
  Reports reports;
  {
    Runtime rt(watched(reports, 50ms));
    rt.start();
    rt.stop();  // a stopped runtime runs no probes: that is no stall either
    std::this_thread::sleep_for(120ms);  // over twice the bound, for a wrong report to show
  }
  EXPECT_EQ(reports.count(), 0u);
}

}  // namespace
}  // namespace tarvo::async
