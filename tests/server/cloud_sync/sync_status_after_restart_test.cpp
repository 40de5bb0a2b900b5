// What the sync status says right after a start, before any cycle ran: the uploads the last process left
// waiting show as pending with the time left of their wait, counted from when the change was seen (not from
// this start), the first cycle comes when the soonest of them is due, and a failure kept from before the
// start is retried at once so its badge goes as soon as the cloud answers. A change made while no process
// ran counts from its file's time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/periodic_sync.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "storage/tarvo_home.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::server::cloud_sync {
namespace {

using namespace std::chrono_literals;

class ConsentGivenAtRestart final : public ConsentStatusSource {
 public:
  async::Task<cloud_storage::CloudResult<nlohmann::json>> consent_status(
      cloud_storage::CloudStorageSession) override {
    co_return nlohmann::json{{"status", "accepted"}};
  }
};

std::uint64_t restart_ms_ago(std::chrono::seconds ago) {
  return static_cast<std::uint64_t>(now_unix_millis()) - static_cast<std::uint64_t>(ago.count()) * 1000;
}

class SyncStatusAfterRestart : public cloud_storage::testing::CloudStorageTest {
 protected:
  // The periodic sync as a start runs it, over what the account's folder holds; answers its first status.
  nlohmann::json start(const SyncState& state, bool failure_kept) {
    cloud_sync_activity_registry().clear_on_account_switch(std::numeric_limits<std::uint64_t>::max());
    (void)run(async::with_timeout(cloud_sync_wakeup().notified(), std::chrono::milliseconds(50)));
    storage::register_data_home_dir(tarvo_home());
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    EXPECT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
    const auto root = storage_->paths()->user_root;
    EXPECT_TRUE(save_cloud_sync_preferences(root, {{"mode", "on"}, {"selectedTypes", {"memory", "schedule"}}}));
    EXPECT_TRUE(write_sync_state(sync_state_file(root), state));
    if (failure_kept)
      tarvo::testing::write_text_file(root / "cloud-storage" / "last-run-failure.json",
                               R"({"message":"云同步失败：无法连接云端","at":"2026-01-01T00:00:00Z"})");
    PeriodicSyncHooks hooks;
    hooks.on_status_changed = [this](nlohmann::json status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(std::move(status));
      published_.notify_all();
    };
    SyncCycleContext context{storage_, auth_, std::make_shared<ConsentGivenAtRestart>()};
    loop_.emplace(async::spawn(runtime_->executor(), run_cloud_storage_periodic_sync(context, hooks, clock_)));
    EXPECT_TRUE(wait_for(1));
    std::lock_guard lock(mutex_);
    return statuses_.empty() ? nlohmann::json() : statuses_.front();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return published_.wait_for(lock, 30s, [&] { return statuses_.size() >= count; });
  }
  std::vector<nlohmann::json> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void stop() {
    if (loop_) {
      loop_->abort();
      (void)run(loop_->join());
      loop_.reset();
    }
    if (storage_) storage_->deactivate();
    storage_.reset();
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }
  void TearDown() override {
    stop();
    cloud_storage::testing::CloudStorageTest::TearDown();
  }

  async::ManualClock clock_;
  std::shared_ptr<storage::CurrentUserStorage> storage_;
  std::optional<async::TaskHandle> loop_;
  std::mutex mutex_;
  std::condition_variable published_;
  std::vector<nlohmann::json> statuses_;
};

TEST_F(SyncStatusAfterRestart, WaitingUploadsArePendingAndTheFirstCycleComesWhenTheSoonestIsDue) {
  struct Case {
    const char* name;
    std::chrono::seconds memory_seen_ago;  // a memory settles for 300 s
    std::uint64_t want_ready_in;
  };
  const std::vector<Case> cases{
      {"changed 16 minutes before the start: goes at the first cycle, at once", 16min, 0},
      {"changed 1 minute before: the rest of its wait, not a new one", 60s, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState state;
    state.pending_uploads["memory\nproject-v2/p/a.md"] =
        PendingUpload{"f1", restart_ms_ago(c.memory_seen_ago), restart_ms_ago(c.memory_seen_ago), "", ""};
    const nlohmann::json first = start(state, false);
    const auto& result = first["result"];
    ASSERT_TRUE(result.is_object()) << first.dump();
    EXPECT_EQ(result["pendingItemCount"], 1) << "not 已同步 while it waits";
    ASSERT_EQ(result["waitingItems"].size(), 1u) << result.dump();
    // The test's own time passes between writing the state and the start: a few seconds of slack.
    const auto ready_in = result["waitingItems"][0]["readyInSeconds"].get<std::uint64_t>();
    EXPECT_LE(ready_in, c.want_ready_in);
    EXPECT_GE(ready_in + 5, c.want_ready_in);
    if (c.want_ready_in == 0) {
      EXPECT_TRUE(wait_for(2)) << "the first cycle ran at once, not at the remote poll";
    } else {
      ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() > 0; })) << "the loop's first wait";
      const auto in = std::chrono::duration_cast<std::chrono::seconds>(*clock_.next_deadline() - clock_.now());
      EXPECT_LE(in.count(), static_cast<std::int64_t>(c.want_ready_in));
      EXPECT_GE(in.count() + 5, static_cast<std::int64_t>(c.want_ready_in)) << "not a new wait from the start";
      EXPECT_EQ(statuses().size(), 1u) << "no cycle before it";
    }
    stop();
  }
}

TEST_F(SyncStatusAfterRestart, AKeptFailureIsRetriedAtOnceAndGoesWhenThatCycleSucceeds) {
  const nlohmann::json first = start(SyncState{}, true);
  EXPECT_EQ(first["lastRunFailure"]["message"], "云同步失败：无法连接云端") << first.dump();
  ASSERT_TRUE(wait_for(2)) << "the first cycle ran without waiting for the remote poll";
  const auto after = statuses().back();
  EXPECT_FALSE(after.contains("lastRunFailure")) << after.dump();
  EXPECT_EQ(after["lastError"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(storage_->paths()->user_root / "cloud-storage" / "last-run-failure.json"));
}

TEST_F(SyncStatusAfterRestart, AChangeOlderThanItsWaitGoesAtTheFirstScanThatSeesIt) {
  struct Case {
    const char* name;
    std::uint64_t changed_ago_ms;  // 0: unknown (a structured item)
    bool ready;
  };
  const std::uint64_t now = 10'000'000;
  const std::vector<Case> cases{
      {"file changed 16 minutes ago", 16 * 60'000, true},
      {"file changed a minute ago", 60'000, false},
      {"no change time: the wait starts now", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState state;
    const std::uint64_t changed = c.changed_ago_ms == 0 ? 0 : now - c.changed_ago_ms;
    EXPECT_EQ(pending_upload_ready(state, "memory\nproject-v2/p/a.md", "f1", now, false, false, changed), c.ready);
    const auto& entry = state.pending_uploads.at("memory\nproject-v2/p/a.md");
    EXPECT_EQ(entry.stable_since_at_ms, changed == 0 ? now : changed) << "the state keeps the change's time";
  }
  // A file time ahead of the clock counts as a change made now.
  SyncState ahead;
  EXPECT_FALSE(pending_upload_ready(ahead, "memory\nk", "f1", now, false, false, now + 60'000));
  EXPECT_EQ(ahead.pending_uploads.at("memory\nk").stable_since_at_ms, now);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
