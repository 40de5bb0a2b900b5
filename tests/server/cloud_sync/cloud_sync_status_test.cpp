// The process-wide sync status: the blank form another generation reads, the mode kept across a failure
// record, the summary's JSON and the idle status that wakes the periodic sync.
#include "server/cloud_sync/cloud_sync_status.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "support/checked_runtime.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

// Wall time fixed at 2024-05-06T07:08:09.120Z.
class FixedWallClock final : public async::Clock {
 public:
  MonoTime now() const override { return MonoTime{}; }
  WallTime wall_now() const override { return WallTime(std::chrono::milliseconds(1714979289120)); }
  async::Task<void> sleep_until(MonoTime) override { co_return; }
};

const json kBlank{{"consecutiveFailures", 0},
                  {"lastError", nullptr},
                  {"mode", nullptr},
                  {"result", nullptr},
                  {"updatedAt", nullptr}};

TEST(SyncStatusRecord, BlankForAnotherGenerationAndBeforeAnyRecord) {
  FixedWallClock clock;
  CloudSyncStatusRecord status(clock);
  EXPECT_EQ(status.value(1), kBlank);
  status.record(1, idle_sync_summary("on"), 0, std::nullopt);
  EXPECT_EQ(status.value(2), kBlank);
  EXPECT_EQ(status.value(2).dump(), kBlank.dump());  // keys sorted
  const json seen = status.value(1);
  EXPECT_EQ(seen["mode"], "on");
  EXPECT_EQ(seen["updatedAt"], "2024-05-06T07:08:09.120+00:00");
  EXPECT_EQ(seen["result"]["mode"], "on");
}

TEST(SyncStatusRecord, FailureKeepsTheModeOfTheSameGenerationOnly) {
  FixedWallClock clock;
  CloudSyncStatusRecord status(clock);
  status.record(4, idle_sync_summary("ask"), 0, std::nullopt);
  status.record(4, std::nullopt, 1, "cloud_sync_stage=changes_load");
  json seen = status.value(4);
  EXPECT_EQ(seen["mode"], "ask");
  EXPECT_EQ(seen["result"], nullptr);
  EXPECT_EQ(seen["lastError"], "cloud_sync_stage=changes_load");
  EXPECT_EQ(seen["consecutiveFailures"], 1);
  status.record(5, std::nullopt, 1, "x");
  EXPECT_EQ(status.value(5)["mode"], nullptr);
}

TEST(SyncStatusRecord, SummaryLeavesOutConflictTextsAndAbsentKeys) {
  FixedWallClock clock;
  CloudSyncStatusRecord status(clock);
  SyncCycleSummary summary = idle_sync_summary("on");
  summary.conflict_parts = {"merge-preserved:x"};
  summary.pending_reasons.held_by_conflict = 3;
  status.record(1, summary, 0, std::nullopt);
  const json result = status.value(1)["result"];
  EXPECT_FALSE(result.contains("conflictFingerprint"));
  EXPECT_FALSE(result.contains("pendingChanges"));
  EXPECT_EQ(result.dump().find("merge-preserved"), std::string::npos);
  EXPECT_EQ(result.size(), 11u);
}

TEST(SyncStatusRecord, NewIdleStatusWakesThePeriodicSync) {
  FixedWallClock clock;
  CloudSyncStatusRecord status(clock);
  async::Notify wakeup;
  const json seen = new_sync_status(status, wakeup, 77, "off");
  EXPECT_EQ(seen["mode"], "off");
  EXPECT_EQ(seen["result"]["mode"], "off");
  EXPECT_EQ(seen["consecutiveFailures"], 0);
  EXPECT_EQ(seen["lastError"], nullptr);
  EXPECT_EQ(seen["updatedAt"], "2024-05-06T07:08:09.120+00:00");
  // The stored permit lets the loop's next wait return at once.
  async::Runtime runtime(tarvo::test::checked_runtime_options());
  runtime.start();
  auto woke =
      async::block_on(runtime.executor(), async::with_timeout(wakeup.notified(), std::chrono::seconds(30)));
  EXPECT_TRUE(woke) << woke.error().message();
  runtime.stop();
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
