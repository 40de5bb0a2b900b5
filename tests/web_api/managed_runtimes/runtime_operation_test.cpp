#include "web_api/managed_runtimes/runtime_operation.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/managed_runtimes/runtime_download_reporter.h"

namespace tarvo::web_api {
namespace {

using nlohmann::json;

class RuntimeOperationTest : public ::testing::Test {
 protected:
  // The events sent since the last call.
  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    while (auto got = receiver_.try_recv())
      if (got->kind == HostEventRecv::Kind::event) out.push_back(*got->event);
    return out;
  }
  RuntimeBootstrapState record() {
    auto guard = status_->state.lock();
    EXPECT_TRUE(guard);
    return **guard;
  }
  std::pair<HostEventSender, HostEventReceiver> broadcast_ = make_host_event_broadcast();
  HostEventSender& sender_ = broadcast_.first;
  HostEventReceiver& receiver_ = broadcast_.second;
  std::shared_ptr<ManagedRuntimeStatus> status_ = std::make_shared<ManagedRuntimeStatus>();
};
using RuntimeOperation = RuntimeOperationTest;

TEST_F(RuntimeOperation, OneOperationAtATime) {
  RuntimeOperationSlot slot;
  auto first = begin_runtime_operation(slot, "op-a");
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->load());
  auto busy = begin_runtime_operation(slot, "op-b");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), runtime::managed_runtimes::RuntimeManagerError::Kind::OperationInProgress);
  EXPECT_EQ(busy.error().message(), "managed runtime operation is already in progress: op-a");

  clear_runtime_operation(slot, "op-b");  // not the holder: nothing happens
  clear_runtime_operation(slot, "op-a-");
  EXPECT_EQ(active_runtime_operation_id(slot), "op-a");
  clear_runtime_operation(slot, "op-a");
  EXPECT_EQ(active_runtime_operation_id(slot), std::nullopt);
  EXPECT_TRUE(begin_runtime_operation(slot, "op-b"));

  {
    RuntimeOperationLease lease(std::shared_ptr<RuntimeOperationSlot>(&slot, [](auto*) {}), "op-b", *first);
  }
  EXPECT_EQ(active_runtime_operation_id(slot), std::nullopt) << "a lease frees its own slot when dropped";

  slot.active.poison();
  auto poisoned = begin_runtime_operation(slot, "op-c");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "runtime resolver is unavailable: poisoned lock: another task failed inside");
  clear_runtime_operation(slot, "op-c");  // skipped, no failure
}

TEST_F(RuntimeOperation, ProgressIsStoredAndSentInByteOrder) {
  emit_runtime_download_progress(sender_, *status_, "op-1", "downloading", 10, std::nullopt, 2, 3, true, std::nullopt);
  emit_runtime_download_progress(sender_, *status_, "op-1", "retrying", 0, 2048, 2, 3, false, "boom");
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "runtime:download-progress");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"attempt":2,"downloadedBytes":10,"maxAttempts":3,"message":null,"operationId":"op-1",)"
            R"("phase":"downloading","resumed":true,"totalBytes":null})");
  EXPECT_EQ(events[1].payload.at("message"), "boom");
  EXPECT_EQ(events[1].payload.at("totalBytes"), 2048);

  // Nobody listens: the event is lost, the record keeps the step; an absent message clears the stored one.
  { auto gone = std::move(receiver_); }
  emit_runtime_download_progress(sender_, *status_, "op-2", "completed", 0, std::nullopt, 1, 3, false, std::nullopt);
  const RuntimeBootstrapState r = record();
  EXPECT_EQ(r.phase, "completed");
  EXPECT_EQ(r.operation_id, "op-2");
  EXPECT_EQ(r.attempt, 1);
  EXPECT_EQ(r.total_bytes, std::nullopt);
  EXPECT_EQ(r.message, std::nullopt);
  EXPECT_EQ(runtime_bootstrap_state_json(r).dump(),
            R"({"attempt":1,"availableVersion":null,"coreReady":false,"downloadedBytes":0,"installedVersion":null,)"
            R"("lastCheckedAt":null,"maxAttempts":3,"message":null,"operationId":"op-2","phase":"completed",)"
            R"("resumed":false,"totalBytes":null})");

  // A poisoned record is left alone; the event still goes out.
  auto again = sender_.subscribe();
  status_->state.poison();
  emit_runtime_download_progress(sender_, *status_, "op-3", "failed", 0, std::nullopt, 1, 3, false, "x");
  auto got = again.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event->payload.at("operationId"), "op-3");
}

TEST_F(RuntimeOperation, ReporterTurnsNoticesIntoSteps) {
  tarvo::testing::ProcessLog log("app_lib::web_api");
  WebRuntimeDownloadReporter reporter("op-r", sender_, status_);
  struct Notice {
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded;
    const char* phase;
  };
  const std::vector<Notice> notices = {
      {400, 10, "downloading"},  {400, 90, "downloading"},  {400, 100, "downloading"},
      {400, 399, "downloading"}, {std::nullopt, 500, "downloading"}, {0, 5, "installing"},  // a zero total is known and reached
      {400, 400, "installing"},  {400, 500, "installing"},
  };
  for (const auto& n : notices) reporter.on_progress({n.total, n.downloaded, true, 2, 3});
  reporter.on_retry(3, 3, "connection reset");
  auto events = drain();
  ASSERT_EQ(events.size(), notices.size() + 1);
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(events[i].payload.at("phase"), notices[i].phase) << i;
    EXPECT_EQ(events[i].payload.at("downloadedBytes"), notices[i].downloaded);
    EXPECT_EQ(events[i].payload.at("resumed"), true);
    EXPECT_TRUE(events[i].payload.at("message").is_null());
  }
  EXPECT_EQ(events.back().payload.dump(),
            R"({"attempt":3,"downloadedBytes":0,"maxAttempts":3,"message":"connection reset","operationId":"op-r",)"
            R"("phase":"retrying","resumed":false,"totalBytes":null})");
  // Each quarter once, in the order reached: 0, 25, 75 (399 of 400), 100.
  auto lines = log.messages_with("[runtime-bootstrap] event=download_progress operation_id=op-r percent=");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("percent=0 downloaded_bytes=10 total_bytes=400 attempt=2/3 resumed=true"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("percent=25 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("percent=75 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("percent=100 downloaded_bytes=400 "), std::string::npos) << lines[3];
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=download_retry operation_id=op-r attempt=3/3 error=connection reset")
                .size(),
            1u);
}

}  // namespace
}  // namespace tarvo::web_api
