#include "common/async/runtime.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "async_test_support.h"
#include "common/async/block_on.h"
#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;

TEST(Async, RuntimeRunsWorkOnItsOwnThreadsAndStopsIdempotently) {
  Runtime rt(Runtime::Options{2, 2});
  rt.start();
  rt.start();
  auto main_id = std::this_thread::get_id();
  auto seen = block_on(rt.executor(), [&]() -> Task<std::thread::id> {
    EXPECT_EQ(&Runtime::current(), &rt);
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(seen, main_id);
  EXPECT_TRUE(rt.running());
  rt.stop();
  rt.stop();
  EXPECT_FALSE(rt.running());
}

// The connection contexts are the runtime's own threads, one context each, handed out in turn; work on
// one stays on its thread, and stop() ends them with the rest.
TEST(Async, ConnectionExecutorsAreOwnThreadsTakenInTurnAndStopWithTheRuntime) {
  Runtime::Options options{2, 1};
  options.connection_threads = 2;
  Runtime rt(options);
  rt.start();
  auto context_of = [](const Executor& ex) {
    return &boost::asio::query(ex, boost::asio::execution::context);
  };
  const Executor first = rt.connection_executor();
  const Executor second = rt.connection_executor();
  const Executor third = rt.connection_executor();
  EXPECT_NE(context_of(first), context_of(second));
  EXPECT_EQ(context_of(third), context_of(first));
  EXPECT_NE(context_of(first), &static_cast<boost::asio::execution_context&>(rt.io_context()));
  struct Seen {
    std::thread::id thread;
    bool own_runtime = false;
    bool io_thread = false;
  };
  auto on = [&](const Executor& ex) {
    return block_on(ex, [&]() -> Task<Seen> {
      co_return Seen{std::this_thread::get_id(), &Runtime::current() == &rt, Runtime::on_io_thread()};
    }());
  };
  const Seen a1 = on(first), a2 = on(first), b = on(second);
  EXPECT_EQ(a1.thread, a2.thread);
  EXPECT_NE(a1.thread, b.thread);
  EXPECT_NE(a1.thread, std::this_thread::get_id());
  EXPECT_TRUE(a1.own_runtime && a1.io_thread && b.own_runtime && b.io_thread);

  std::atomic<bool> asleep{false};
  auto waiting = spawn(second, [&asleep]() -> Task<void> {
    asleep = true;
    co_await sleep_for(1h);  // only the stop can end it
  });
  ASSERT_TRUE(testing::eventually([&] { return asleep.load(); }));
  rt.stop();
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_FALSE(rt.running());

  // Where the stall detector watches the pool, connections stay on it.
  Runtime::Options watched{1, 1};
  watched.stall_detector = StallDetectorOptions{std::chrono::seconds(10), [](const StallReport&) {}};
  Runtime checked(watched);
  checked.start();
  EXPECT_EQ(context_of(checked.connection_executor()),
            &static_cast<boost::asio::execution_context&>(checked.io_context()));
}

// A model stream's reads run where the event sockets write: on the lane's own thread, so that a delta needs
// no other thread to wake between its chunk and its frames; where the stall detector watches the pool, on
// the pool, which it sees.
TEST(Async, StreamExecutorIsTheLaneUnlessTheStallDetectorWatches) {
  auto context_of = [](const Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); };
  auto thread_on = [](const Executor& ex) {
    return block_on(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  };
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "stall detector on" : "stall detector off");
    Runtime::Options options{1, 1};
    if (watched) options.stall_detector = StallDetectorOptions{std::chrono::seconds(10), [](const StallReport&) {}};
    Runtime rt(options);
    rt.start();
    const Executor stream = rt.stream_executor();
    const Executor lane = rt.lane_executor();
    const auto* pool = &static_cast<boost::asio::execution_context&>(rt.io_context());
    if (watched) {
      EXPECT_EQ(context_of(stream), pool);
      EXPECT_NE(thread_on(stream), thread_on(lane));
    } else {
      EXPECT_EQ(context_of(stream), context_of(lane));
      EXPECT_NE(context_of(stream), pool);
      EXPECT_EQ(thread_on(stream), thread_on(lane));
    }
    rt.stop();
  }
}

TEST(Async, RuntimeStopsPromptlyWithTasksStillWaiting) {
  Runtime rt(Runtime::Options{2, 1});
  rt.start();
  std::atomic<int> asleep{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(spawn(rt.executor(), [&asleep]() -> Task<void> {
      ++asleep;
      co_await sleep_for(1h);  // far beyond the test's timeout: only the stop can end it
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return asleep == 10; }));
  ASSERT_EQ(asleep.load(), 10);
  // stop() returning at all shows it did not wait for the hour-long sleeps (the suite's timeout would fail
  // the test first); no wall-clock bound needed.
  rt.stop();
  EXPECT_FALSE(tasks[0].is_finished());  // dropped with the runtime, never resumed
}

TEST(Async, RunBlockingGivesValuesErrorsAndExceptionsAsResults) {
  Runtime rt(Runtime::Options{1, 2});
  rt.start();
  auto io_thread =
      block_on(rt.executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());

  auto value = block_on(rt.executor(), run_blocking(rt, [&] {
                          // Must not occupy the I/O thread.
                          EXPECT_NE(std::this_thread::get_id(), io_thread);
                          return 42;
                        }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  Result<int> flattened =
      block_on(rt.executor(), run_blocking(rt, []() -> Result<int> { return fail("disk full"); }));
  ASSERT_FALSE(flattened);
  EXPECT_EQ(flattened.error().message(), "disk full");

  auto thrown =
      block_on(rt.executor(), run_blocking(rt, []() -> int { throw std::runtime_error("bad archive"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "blocking task failed: bad archive");

  Status unit = block_on(rt.executor(), run_blocking(rt, [] {}));
  EXPECT_TRUE(unit);

  CancelToken token;
  token.cancel();
  std::atomic<bool> ran{false};
  auto skipped = block_on(rt.executor(), run_blocking(
                                             rt, [&] { ran = true; }, token));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), kCancelledText);
  EXPECT_FALSE(ran);
}

TEST(Async, RunBlockingSeesItsTokenAndAnAbortedCallerResumesAtOnce) {
  Runtime rt(Runtime::Options{1, 2});
  rt.start();
  CancelToken token;
  std::atomic<bool> finished{false};
  // The caller gives up after 20 ms; the work keeps its thread until its token says stop.
  auto r = block_on(rt.executor(), with_timeout(run_blocking(
                                                    rt,
                                                    [&](const CancelToken& t) {
                                                      // Blocking work that polls its token, as such
                                                      // work does.
                                                      while (!t.is_cancelled())
                                                        std::this_thread::sleep_for(1ms);
                                                      finished = true;
                                                      return 1;
                                                    },
                                                    token),
                                                20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
  EXPECT_FALSE(finished);
  token.cancel();
  EXPECT_TRUE(testing::eventually([&] { return finished.load(); }));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarvo::async
