#include "runtime/query_engine/tool_progress_sink.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

using testing::EventRecorder;

class ToolProgressSink : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }

  // Reports from a task on the runtime, as a tool does, and comes back when report_progress returned.
  void report(query_engine::BusBackedToolProgressSink& sink, std::string call, std::string tail, std::uint64_t total) {
    auto done = testing::run_on(
        rt_,
        [](query_engine::BusBackedToolProgressSink* s, std::string c, std::string t, std::uint64_t n) -> async::Task<bool> {
          s->report_progress(std::move(c), std::move(t), n);
          co_return true;
        }(&sink, std::move(call), std::move(tail), total));
    ASSERT_TRUE(done);
  }

  async::Runtime rt_{async::Runtime::Options{1, 1}};
  events::EventBus bus_ = events::new_event_bus();
};

const events::event::ToolProgress& progress_of(const events::RuntimeEventEnvelope& e) {
  return std::get<events::event::ToolProgress>(e.event);
}

TEST_F(ToolProgressSink, ReportReturnsBeforeTheEventIsDeliveredAndCarriesTheCallsRun) {
  auto recorder = std::make_shared<EventRecorder>();
  recorder->hold_deliveries();
  events::subscribe_runtime_events(bus_, recorder);
  query_engine::BusBackedToolProgressSink sink("conv-7", "run-9", bus_);

  report(sink, "call-1", "line 1\n", 7);  // returns although the subscriber holds the delivery
  report(sink, "call-1", "", 7);          // an empty tail is still an event
  recorder->open_one();
  recorder->open_one();
  EXPECT_TRUE(recorder->wait_for(2)) << "the two progress events did not arrive";
  auto seen = recorder->events();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> tails;
  for (const auto& e : seen) {
    EXPECT_EQ(e.conversation_id, "conv-7");
    EXPECT_EQ(e.run_id, "run-9");
    EXPECT_EQ(progress_of(e).tool_call_id, "call-1");
    EXPECT_EQ(progress_of(e).total_bytes, 7u);
    tails.push_back(progress_of(e).stdout_tail);
  }
  std::sort(tails.begin(), tails.end());  // each report is its own task: their order is not promised
  EXPECT_EQ(tails, (std::vector<std::string>{"", "line 1\n"}));
}

TEST_F(ToolProgressSink, FailedPublicationIsOnlyADebugLineAndLaterReportsGoOn) {
  tarvo::testing::ProcessLog log("app_lib::runtime::query_engine");
  auto refusing = std::make_shared<EventRecorder>(testing::refuse_all("subscriber refused"));
  events::subscribe_runtime_events(bus_, refusing);
  {
    query_engine::BusBackedToolProgressSink sink("conv-1", "run-1", bus_);
    report(sink, "call-1", "a", 1);
    report(sink, "call-1", "ab", 2);
    // The sink is gone before its tasks ran; they hold the bus and publish anyway.
  }
  EXPECT_TRUE(refusing->wait_for(2)) << "the two progress events did not arrive";
  auto seen = refusing->events();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(bus_.replay_size(), 2u);
  // The emit's failure is logged after the subscriber returned; wait for both lines.
  std::vector<tarvo::testing::LogRecord> records;
  EXPECT_TRUE(tarvo::test::wait_until([&] { return (records = log.records()).size() >= 2; }));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, logging::Level::debug);
    EXPECT_EQ(r.message, "[tool_progress] emit failed: subscriber refused");
  }
}

TEST_F(ToolProgressSink, DebugTextShowsSessionAndRunOnly) {
  query_engine::BusBackedToolProgressSink sink("conv-1", "run-2", bus_);
  EXPECT_EQ(sink.debug_text(), R"(BusBackedToolProgressSink { session_id: "conv-1", run_id: "run-2" })");
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

// The tool reports while the front end's sink is slow, then its result is emitted: the result never
// overtakes a report, and the reports arrive in the order made.
TEST(EventOrder, ProgressReportsArriveInOrderAndBeforeTheToolsResult) {
  async::Runtime rt{async::Runtime::Options{2, 1}};
  rt.start();
  events::EventBus bus = events::new_event_bus();
  auto recorder = std::make_shared<testing::EventRecorder>();
  events::subscribe_runtime_events(bus, recorder);
  constexpr int kReports = 200;
  auto tool = [](events::EventBus bus) -> async::Task<bool> {
    query_engine::BusBackedToolProgressSink sink("conv-7", "run-9", bus);
    for (int i = 1; i <= kReports; ++i) sink.report_progress("call-1", "line " + std::to_string(i), i);
    events::event::ToolCompleted done;
    done.tool_call_id = "call-1";
    Status st = co_await events::emit_runtime_event(bus, events::build_runtime_event_envelope("conv-7", "run-9", std::move(done)));
    co_return st.has_value();
  };
  auto ran = testing::run_on(rt, tool(bus));
  ASSERT_TRUE(ran && *ran);
  ASSERT_TRUE(recorder->wait_for(kReports + 1)) << "the reports and the result did not all arrive";
  auto seen = recorder->events();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kReports + 1));
  for (int i = 0; i < kReports; ++i) {
    const auto* progress = std::get_if<events::event::ToolProgress>(&seen[i].event);
    ASSERT_NE(progress, nullptr) << "event " << i << " is not a progress report";
    EXPECT_EQ(progress->total_bytes, static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_TRUE(std::holds_alternative<events::event::ToolCompleted>(seen.back().event)) << "the result came before a report";
}

}  // namespace
}  // namespace tarvo::runtime
