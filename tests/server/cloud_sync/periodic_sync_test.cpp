// The periodic sync's schedule on a fake timeline: the first poll and full reconcile, the idle cycle after
// wake-ups, the retry back-off, the follow-up while uploads wait, and the follow-up's category rule.
#include "server/cloud_sync/periodic_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/tarvo_home.h"
#include "storage/text_io.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::server::cloud_sync {
namespace {

using namespace std::chrono_literals;
using Instant = PeriodicSchedule::Instant;

// Value-initialised, so this is the clock's zero point; every expected deadline below is a plain
// offset from it, and timeline() prints whole seconds since it.
const Instant t0{};

// Runs the schedule from t0 to `until`, taking each deadline as it comes: "<seconds> <trigger> <kind>".
std::vector<std::string> timeline(PeriodicSchedule& s, Instant until,
                                  std::function<void(Instant, PeriodicSchedule&)> after = {}) {
  std::vector<std::string> out;
  // The bound ends the loop when a deadline does not move on, for example because `after` did not
  // report the cycle; without it such a schedule would hang the test.
  for (int guard = 0; guard < 100; ++guard) {
    const Instant at = s.next_deadline();
    if (at > until) break;
    auto choice = s.choose(at);
    // A deadline may pass with nothing to run. The loop then asks for the next one, and the round
    // still counts against the bound of 100.
    if (!choice) continue;
    out.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at - t0).count()) + " " +
                  sync_trigger_text(choice->trigger) + " " + sync_kind_text(choice->kind));
    // Called once the choice is written down, so it can play the cycle's outcome and re-arm the
    // schedule before the next deadline is read.
    if (after) after(at, s);
  }
  return out;
}

TEST(PeriodicSyncTrigger, PollAndFullReconcileWithoutWakeUps) {
  PeriodicSchedule s(t0);
  auto seen = timeline(s, t0 + 3600s,
                       [](Instant at, PeriodicSchedule& s) { s.succeeded(at, false, false, std::nullopt); });
  // Polls run 900 s apart. The one at 2700 would make the next due at 3600, together with the full
  // reconcile, yet a single entry appears there; the poll after it is due at 3600 + 900 = 4500.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "900 foreground_remote remote_only", "1800 foreground_remote remote_only",
                      "2700 foreground_remote remote_only", "3600 full_reconcile full_reconcile"}));
  // The poll due with the full reconcile was re-armed by it.
  EXPECT_EQ(s.remote_poll, t0 + 4500s);
}

TEST(PeriodicSyncTrigger, WakeUpsBringOneIdleCycle) {
  PeriodicSchedule s(t0);
  s.wake_up(t0 + 10s);
  s.wake_up(t0 + 60s);  // does not postpone it
  // The first wake-up sets the time: 10 + 120 = 130. No outcome is reported here, so the single
  // entry also shows that choose() itself uses up the idle deadline.
  auto seen = timeline(s, t0 + 200s);
  EXPECT_EQ(seen, std::vector<std::string>{"130 idle idle_full"});
}

TEST(PeriodicSyncTrigger, FailuresBackOffAndSuccessesFollowUpPendingUploads) {
  struct Row {
    std::uint32_t failures;
    std::chrono::seconds backoff;
  };
  // The wait grows over the first four failures and stays at 3600 s after that; the count of 9
  // covers the cap.
  for (const Row& row : {Row{1, 300s}, Row{2, 900s}, Row{3, 1800s}, Row{4, 3600s}, Row{9, 3600s}})
    EXPECT_EQ(retry_backoff(row.failures), row.backoff) << row.failures;

  PeriodicSchedule s(t0);
  // One failure waits 300 s, so the retry is due at 100 + 300 = 400, well before the poll at 900,
  // and it repeats the kind of the cycle that failed.
  s.failed(t0 + 100s, 1, SyncKind::idle_full);
  EXPECT_EQ(s.retry, t0 + 400s);
  auto choice = s.choose(t0 + 400s);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->trigger, SyncTrigger::retry);
  EXPECT_EQ(choice->kind, SyncKind::idle_full);

  // Changes plus a waiting upload arm a follow-up at 500 + 120 = 620. It is a full reconcile and
  // no longer the idle_full kept from the failure.
  s.succeeded(t0 + 500s, true, false, 120s);
  EXPECT_EQ(s.retry, t0 + 620s);
  EXPECT_EQ(s.retry_kind, SyncKind::full_reconcile);
  // The follow-up armed for 620 is still set at this point, so the success has to clear it and not
  // merely refrain from arming another.
  s.succeeded(t0 + 500s, false, true, 120s);  // deferred without changes: no follow-up
  EXPECT_FALSE(s.retry);
  s.succeeded(t0 + 500s, true, false, std::nullopt);
  EXPECT_FALSE(s.retry);
  s.reset(t0 + 1000s);
  EXPECT_EQ(s.remote_poll, t0 + 1900s);
  EXPECT_EQ(s.full_reconcile, t0 + 4600s);
}

TEST(PeriodicSyncTrigger, PendingUploadDelayFollowsTheCategories) {
  const auto home = tarvo::testing::program_test_home().tarvo_home() / "periodic-sync";
  storage::CurrentUserStorage storage(home);
  // Without an active user there is no delay, and activation alone does not give one either: it
  // takes a pending upload in the state file.
  EXPECT_FALSE(next_pending_upload_delay(storage));
  ASSERT_TRUE(storage.activate(1, 1));
  const auto path = sync_state_file(storage.paths()->user_root);
  EXPECT_FALSE(next_pending_upload_delay(storage));
  SyncState state;
  state.pending_uploads["skill\ns"] = PendingUpload{"f", 1, 1, "", ""};
  ASSERT_TRUE(write_sync_state(path, state));
  EXPECT_EQ(next_pending_upload_delay(storage), 300s);
  // Pending keys are the category, a line feed and the logical key. With a skill (300 s) and a
  // schedule (120 s) both waiting, the shorter delay wins.
  state.pending_uploads["schedule\nx"] = PendingUpload{"f", 1, 1, "", ""};
  ASSERT_TRUE(write_sync_state(path, state));
  EXPECT_EQ(next_pending_upload_delay(storage), 120s);
  storage.deactivate();
  std::filesystem::remove_all(home);
}

class AcceptedConsent final : public ConsentStatusSource {
 public:
  async::Task<cloud_storage::CloudResult<nlohmann::json>> consent_status(
      cloud_storage::CloudStorageSession) override {
    co_return nlohmann::json{{"status", "accepted"}};
  }
};

class PeriodicSyncLoop : public cloud_storage::testing::CloudStorageTest {};

TEST_F(PeriodicSyncLoop, FirstPollIsAProbeWithoutClientsAndPublishesItsStatus) {
  // The registry and the wake-up are the process's: tests before this one in the same process may have left
  // a client reported active and a wake-up pending. Start from none, as a fresh server does.
  cloud_sync_activity_registry().clear_on_account_switch(std::numeric_limits<std::uint64_t>::max());
  (void)run(async::with_timeout(cloud_sync_wakeup().notified(), std::chrono::milliseconds(50)));
  storage::register_data_home_dir(tarvo_home());
  auto user_storage = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
  ASSERT_TRUE(user_storage->activate(login_.tenant.id, login_.user.id));
  // Time moves only through advance(), so the 900 s wait costs no real time; the 30 s limits in
  // this test are real time.
  async::ManualClock clock;
  // The hook runs on the runtime's executor while the test reads the vector, so both sides take
  // this mutex.
  std::mutex mutex;
  std::condition_variable published;
  std::vector<nlohmann::json> statuses;
  PeriodicSyncHooks hooks;
  hooks.on_status_changed = [&](nlohmann::json status) {
    std::lock_guard lock(mutex);
    statuses.push_back(std::move(status));
    published.notify_all();
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return published.wait_for(lock, std::chrono::seconds(30), [&] { return statuses.size() >= count; });
  };
  SyncCycleContext context{user_storage, auth_, std::make_shared<AcceptedConsent>()};
  auto loop = async::spawn(runtime_->executor(), run_cloud_storage_periodic_sync(context, hooks, clock));
  ASSERT_TRUE(wait_for(1));
  // The loop must be asleep before the clock moves: advancing earlier would let it compute its 900
  // s from the later time, and the second status would not come.
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() > 0; })) << "the loop's first wait";
  EXPECT_EQ(clock.next_deadline(), clock.now() + 900s);
  EXPECT_EQ(storage_requests().size(), 0u);
  clock.advance(900s);
  ASSERT_TRUE(wait_for(2)) << "the status of the first cycle";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses[1]["mode"], "manual");
    EXPECT_EQ(statuses[1]["result"]["deferred"], true);  // a probe, nobody active
  }
  // A missing log reads as empty text, so the searches below fail as expectations instead of
  // throwing on an absent value.
  const auto metrics = storage::read_file_bytes(tarvo_home() / "logs" / "metrics.jsonl").value_or("");
  EXPECT_NE(metrics.find(R"("event":"cloud_sync.periodic.started")"), std::string::npos);
  EXPECT_NE(metrics.find(R"("probeOnly":true)"), std::string::npos);
  EXPECT_NE(metrics.find(R"("trigger":"foreground_remote")"), std::string::npos);
  EXPECT_NE(metrics.find(R"("event":"cloud_sync.periodic.completed")"), std::string::npos);
  // The hook refers to this function's locals, so the loop is stopped and joined before they go
  // out of scope.
  loop.abort();
  (void)run(loop.join());
  user_storage->deactivate();
}

TEST_F(PeriodicSyncLoop, SignedOutTheStartLeavesTheStatusBlank) {
  // This storage is never activated, which is what signed out means here; the published status
  // must equal the blank one for its scope generation.
  auto user_storage = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
  async::ManualClock clock;
  std::mutex mutex;
  std::condition_variable published;
  std::vector<nlohmann::json> statuses;
  PeriodicSyncHooks hooks;
  hooks.on_status_changed = [&](nlohmann::json status) {
    std::lock_guard lock(mutex);
    statuses.push_back(std::move(status));
    published.notify_all();
  };
  SyncCycleContext context{user_storage, auth_, std::make_shared<AcceptedConsent>()};
  auto loop = async::spawn(runtime_->executor(), run_cloud_storage_periodic_sync(context, hooks, clock));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(published.wait_for(lock, std::chrono::seconds(30), [&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], sync_status_value(user_storage->scope_generation()));
    EXPECT_TRUE(statuses[0]["updatedAt"].is_null());
    EXPECT_TRUE(statuses[0]["mode"].is_null());
  }
  loop.abort();
  (void)run(loop.join());
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
