#include "logging/log_span_executor.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "logging/logging.h"
#include "support/log_capture.h"

namespace tarvo::logging {
namespace {

namespace asio = boost::asio;

struct Observed {
  std::vector<std::optional<TraceContext>> contexts;  // current context at every resume
  std::set<std::thread::id> threads;
};

// Resumes many times: after timers and after hops through another pool, as network code does.
asio::awaitable<Observed> resume_often(asio::thread_pool& elsewhere) {
  Observed seen;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) {
    seen.contexts.push_back(current_trace_context());
    seen.threads.insert(std::this_thread::get_id());
    if (i % 2 == 0) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      co_await asio::post(elsewhere.get_executor(), asio::use_awaitable);
    }
  }
  seen.contexts.push_back(current_trace_context());
  co_return seen;
}

using Logging = testing::LoggerTest;

// Threads for the task, and another pool it hops through.
struct Pools {
  asio::thread_pool pool{4};
  asio::thread_pool elsewhere{2};
};

TEST_F(Logging, SpanExecutorCarriesItsSpanOnEveryResumeOnAnyThread) {
  auto logger = make_logger(std::make_shared<testing::CapturedLines>());
  Pools p;
  Span turn = logger->new_span("turn", Level::info, "app_lib::log_context");
  // Spawned through the type-erased executor the runtime's tasks use.
  asio::any_io_executor ex = with_span(turn, p.pool.get_executor());
  auto done = asio::co_spawn(ex, resume_often(p.elsewhere), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Observed seen = done.get();
  ASSERT_EQ(seen.contexts.size(), 21u);
  for (const auto& context : seen.contexts) EXPECT_EQ(context, turn.trace_context());
  EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);

  // The span ends with each handler: other work on the same threads sees none.
  std::vector<std::future<std::optional<TraceContext>>> after;
  for (int i = 0; i < 8; ++i) {
    after.push_back(
        asio::post(p.pool.get_executor(), asio::use_future([] { return current_trace_context(); })));
  }
  for (auto& f : after) EXPECT_EQ(f.get(), std::nullopt);
}

TEST_F(Logging, SpansCreatedInsideASpanTaskBecomeChildren) {
  auto logger = make_logger(std::make_shared<testing::CapturedLines>());
  Pools p;
  Span turn = logger->new_span("turn", Level::info, "app_lib::log_context");
  auto child = asio::co_spawn(
      asio::any_io_executor(with_span(turn, p.pool.get_executor())),
      [&logger]() -> asio::awaitable<std::optional<TraceContext>> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return logger->new_span("agent", Level::info, "app_lib::log_context").trace_context();
      },
      asio::use_future);
  auto context = child.get();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->trace_id, turn.trace_context()->trace_id);
  EXPECT_NE(context->span_id, turn.trace_context()->span_id);
}

TEST_F(Logging, TaskOnAPlainExecutorCarriesNoSpan) {
  Pools p;
  auto done = asio::co_spawn(p.pool.get_executor(), resume_often(p.elsewhere), asio::use_future);
  Observed seen = done.get();
  for (const auto& context : seen.contexts) EXPECT_EQ(context, std::nullopt);
}

}  // namespace
}  // namespace tarvo::logging
