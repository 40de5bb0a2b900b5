/*
 * Drives the agenda runner on a manual clock and checks which items it fires, when, and with which
 * planned instant. A test stores items, starts a runner in the fixture and moves the clock one
 * period at a time, waiting for the pass that follows. The runner calls a scripted executor, which
 * notes the call and, if the answer is a start, records it in the same store so that the item
 * moves on. Tests then compare the noted calls, the stored items and the captured log. An account
 * must be active whenever the store is looked up.
 */
#include "runtime/agenda/agenda_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agenda_test_items.h"
#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "storage/current_user_storage.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace agenda = tarvo::runtime::agenda;
namespace async = tarvo::async;
using agenda::AgendaItem;
using agenda::AgendaRunOutcome;
using agenda::AgendaStatus;
using agenda::AgendaTime;
using agenda::ScheduleTrigger;
using agenda::UtcTime;
using tarvo::agenda_test::at;
using tarvo::agenda_test::daily;
using tarvo::agenda_test::one_shot;
namespace fs = std::filesystem;

constexpr const char* kRunnerTarget = "app_lib::runtime::agenda::runner";

// Answers each firing from a script (then with its default) and records every call. A start is recorded
// on the item as the real execution records it, so the planned instant moves on.
class ScriptedExecutor final : public agenda::AgendaRunExecutor {
 public:
  struct Call {
    std::string id;
    UtcTime planned;
    UtcTime start;
    ScheduleTrigger trigger;
  };

  ScriptedExecutor(std::shared_ptr<tarvo::storage::CurrentUserStorage> storage, const async::Clock& clock)
      : storage_(std::move(storage)), clock_(&clock) {}

  void answer_by_default(AgendaRunOutcome outcome) {
    std::lock_guard lock(mutex_);
    default_ = std::move(outcome);
  }
  // Hands out a copy made under the lock, so a test can go through it while the runner's task adds
  // further calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const { return calls().size(); }

  async::Task<AgendaRunOutcome> start_run(AgendaItem item, UtcTime planned, ScheduleTrigger trigger,
                                          UtcTime start,
                                          std::shared_ptr<const tarvo::storage::AccountHandle>) override {
    AgendaRunOutcome outcome;
    {
      // The lock covers only the note and the copy of the answer. It ends before the await below,
      // since a coroutine may resume on another thread and a mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mutex_);
      calls_.push_back({item.id, planned, start, trigger});
      outcome = default_;
    }
    // Only a start changes the stored item. After a deferral or a failure the item keeps its
    // planned instant and is still due, which the retry tests rely on.
    if (outcome.kind == AgendaRunOutcome::Kind::Started) {
      // Named before the await: g++ 12 mishandles a capturing lambda temporary inside a co_await.
      auto record = [storage = storage_, clock = clock_, id = item.id, start] {
        return agenda::start_schedule_occurrence(agenda::agenda_store_at(storage->paths()->user_root, *clock),
                                                 id, start);
      };
      auto recorded = co_await async::run_blocking(std::move(record));
      EXPECT_TRUE(recorded) << recorded.error().message();
    }
    co_return outcome;
  }

 private:
  std::shared_ptr<tarvo::storage::CurrentUserStorage> storage_;
  const async::Clock* clock_;
  // Guards the default answer and the call list, which the test thread and the runtime's threads
  // both use. It is mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  AgendaRunOutcome default_ = AgendaRunOutcome::started("occ-1");
  std::vector<Call> calls_;
};

// Has the same name as the class under test, which is why that class is written with its agenda::
// prefix throughout.
class AgendaRunner : public tarvo::testing::FreshHomeTest {
 protected:
  AgendaRunner() {
    runtime_.start();
    EXPECT_TRUE(storage_->activate(1, 1));
  }
  // The runner has to end first: stop() waits for its task on the runtime's executor, which must
  // still be running.
  ~AgendaRunner() override {
    stop();
    runtime_.stop();
  }

  // Looked up at each call, so after an account switch it is the new account's store. It reads
  // through paths(), so call it only while an account is active.
  agenda::AgendaStore store() { return agenda::agenda_store_at(storage_->paths()->user_root, clock_); }
  void put(const AgendaItem& item) { ASSERT_TRUE(agenda::insert_agenda_item(store(), item)); }

  // Starts a runner (a fresh one: a restart of the program) and waits for its first pass.
  void start() {
    // Ends the earlier runner first, so two never fire side by side. The new one counts its passes
    // from zero, while storage, executor and clock carry over; whatever is forgotten was held by
    // the runner itself.
    stop();
    runner_ = std::make_shared<agenda::AgendaRunner>(storage_, executor_, clock_);
    handle_ = async::spawn(runtime_.executor(),
                           [runner = runner_]() -> async::Task<void> { co_await runner->run(); });
    ASSERT_TRUE(tarvo::test::wait_until([&] { return runner_->passes() == 1; }))
        << "the first pass did not end";
  }
  // Does nothing without a runner, so the first start() and the destructor can call it freely. The
  // join after the abort makes sure that the task is no longer using the runner when the pointer
  // is dropped.
  void stop() {
    if (!runner_) return;
    handle_.abort();
    (void)async::block_on(runtime_.executor(), handle_.join());  // aborted, as asked
    runner_.reset();
  }
  // One period on the manual clock, and the pass it brings.
  void tick() {
    // Read before the clock moves; read afterwards, it might already include the new pass, and the
    // wait would then be for one that does not come.
    const auto before = runner_->passes();
    clock_.advance(agenda::AgendaRunner::kPeriod);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return runner_->passes() == before + 1; }))
        << "no pass after a tick";
  }

  // The clock is declared before the storage and the executor, which are built with it. Members
  // are destroyed in reverse order, so it also outlives them.
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  async::ManualClock clock_{at("2026-05-10T00:00:00Z")};
  std::shared_ptr<tarvo::storage::CurrentUserStorage> storage_ =
      std::make_shared<tarvo::storage::CurrentUserStorage>(tarvo_home(), clock_);
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>(storage_, clock_);
  std::shared_ptr<agenda::AgendaRunner> runner_;
  async::TaskHandle handle_;
};

AgendaItem overdue_daily() {
  AgendaItem item = daily("d", "2026-05-01T00:00:00Z");
  item.next_fire_at = AgendaTime(at("2026-05-07T00:00:00Z"));  // three days before the clock's now
  return item;
}

TEST_F(AgendaRunner, OverdueItemFiresOnceWithItsPlannedInstantAcrossDowntimeAndClockJumps) {
  put(overdue_daily());
  start();
  auto calls = executor_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "d");
  EXPECT_EQ(calls[0].planned, at("2026-05-07T00:00:00Z"));
  EXPECT_EQ(calls[0].start, at("2026-05-10T00:00:00Z")) << "the pass's one reading of the wall clock";
  EXPECT_EQ(calls[0].trigger, ScheduleTrigger::Scheduled);
  // Planned for 7 May and started on 10 May at midnight, the item moves to 11 May. The 8th and 9th
  // are passed over, and so is the 10th, which equals the start.
  EXPECT_EQ(agenda::load_agenda_item(store(), "d")->next_fire_at, AgendaTime(at("2026-05-11T00:00:00Z")))
      << "the instants missed in between are not fired";
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(executor_->call_count(), 1u);

  // The wall clock jumps four days ahead: one firing, with the old planned instant.
  clock_.set_wall(at("2026-05-14T12:00:00Z"));
  tick();
  calls = executor_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].planned, at("2026-05-11T00:00:00Z"));
  // Set to 12:00, and the tick adds its one minute before the pass reads the clock.
  EXPECT_EQ(calls[1].start, at("2026-05-14T12:01:00Z"));
  tick();
  EXPECT_EQ(executor_->call_count(), 2u);

  // Set back an hour after the firing: the planned instant has moved on, nothing fires twice.
  clock_.set_wall(clock_.wall_now() - 1h);
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(executor_->call_count(), 2u);
}

TEST_F(AgendaRunner, RefusalsWaitFiveTenTwentyThirtyThirtyMinutesAndAnEditStartsAgain) {
  tarvo::testing::ProcessLog log(kRunnerTarget);
  executor_->answer_by_default(AgendaRunOutcome::deferred());
  AgendaItem item = overdue_daily();
  item.next_fire_at = AgendaTime(at("2026-05-09T00:00:00Z"));
  put(item);
  start();
  // Six calls need 5 + 10 + 20 + 30 + 30 = 95 ticks of a minute. The limit of 200 ends the loop if
  // the retries stop coming.
  for (int i = 0; i < 200 && executor_->call_count() < 6; ++i) tick();
  auto calls = executor_->calls();
  ASSERT_EQ(calls.size(), 6u);
  std::vector<long> waits;
  // Waits are the gaps between starts: 00:00, 00:05, 00:15, 00:35, 01:05 and 01:35. The last two
  // gaps are equal because the wait stops growing at thirty minutes.
  for (std::size_t i = 1; i < calls.size(); ++i)
    waits.push_back(
        std::chrono::duration_cast<std::chrono::minutes>(calls[i].start - calls[i - 1].start).count());
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 30, 30}));
  for (const auto& call : calls) EXPECT_EQ(call.planned, at("2026-05-09T00:00:00Z"));
  EXPECT_EQ(log.messages_with("agenda clock skew deferred d occurrence 2026-05-09 00:00:00 UTC; retry after "
                              "2026-05-10 00:05:00 UTC")
                .size(),
            1u);

  // An edit (a new updatedAt) makes it eligible at the next pass, counting from the first attempt again.
  ASSERT_TRUE(agenda::update_agenda_item_with(store(), "d",
                                              [&](const AgendaItem& stored) -> tarvo::Result<AgendaItem> {
                                                AgendaItem next = stored;
                                                next.updated_at = clock_.wall_now();
                                                return next;
                                              }));
  // The sixth refusal at 01:35 would hold the item for another thirty minutes. The edit lifts
  // that, and the call comes one minute later.
  tick();
  ASSERT_EQ(executor_->call_count(), 7u);
  for (int i = 0; i < 200 && executor_->call_count() < 8; ++i) tick();
  calls = executor_->calls();
  ASSERT_EQ(calls.size(), 8u);
  // Five minutes again and not thirty, so the edit has also reset the count of refusals.
  EXPECT_EQ(calls[7].start - calls[6].start, 5min);
}

TEST_F(AgendaRunner, RestartAndAccountSwitchStartWithAnEmptyDeferralTable) {
  executor_->answer_by_default(AgendaRunOutcome::deferred());
  put(overdue_daily());
  start();
  tick();
  EXPECT_EQ(executor_->call_count(), 1u) << "deferred for five minutes";

  // The clock stands at 00:01, before the retry at 00:05, so this second call shows that deferrals
  // live in the runner and not in the store.
  start();  // the program restarted: the deferred firing is due at the first pass
  EXPECT_EQ(executor_->call_count(), 2u);

  // Another account with the same item: the refusal seen for the first account does not hold it back.
  const fs::path first_items = store().root() / "items";
  ASSERT_TRUE(storage_->activate(2, 2));
  fs::create_directories(store().root() / "items");
  // A copy of the file keeps the id and updatedAt, so the account is the only thing that differs.
  // At the next pass it is 00:02, still inside the five minutes of the refusal at 00:01.
  fs::copy_file(first_items / "d.json", store().root() / "items" / "d.json");
  tick();
  EXPECT_EQ(executor_->call_count(), 3u);
}

TEST_F(AgendaRunner, OnlyDueItemsFire) {
  AgendaItem due_now = one_shot("due-now", "emp-1", "2026-05-10T00:00:00Z");
  AgendaItem paused = one_shot("paused", "emp-1", "2026-05-09T00:00:00Z");
  paused.status = AgendaStatus::Paused;
  AgendaItem cancelled = one_shot("cancelled", "emp-1", "2026-05-09T00:00:00Z");
  cancelled.status = AgendaStatus::Cancelled;
  // One nanosecond after the clock's now. Together with due-now it fixes the border: equal is due,
  // later is not.
  AgendaItem future = one_shot("future", "emp-1", "2026-05-10T00:00:00.000000001Z");
  AgendaItem none = one_shot("none");
  none.next_fire_at.reset();
  for (const auto& item : {due_now, paused, cancelled, future, none}) put(item);
  // Items the store refuses, written as another writer might have left them.
  AgendaItem override_item = one_shot("override", "emp-1", "2026-05-09T00:00:00Z");
  override_item.override_of = agenda::OverrideRef{"d", at("2026-05-09T00:00:00Z")};
  AgendaItem crowded = one_shot("crowded", "emp-1", "2026-05-09T00:00:00Z");
  crowded.participants.push_back({"emp-2", at("2026-05-01T00:00:00Z")});
  // Written straight to the file, because the insert used by put() checks the item and would
  // refuse both. They are overdue, but the pass leaves them out and still fires due-now.
  for (const auto& item : {override_item, crowded})
    ASSERT_TRUE(agenda::serialize_AgendaItem(agenda::agenda_item_path(store().root(), item.id), item));

  start();
  auto calls = executor_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "due-now") << "nextFireAt equal to now is due";
}

TEST_F(AgendaRunner, CorruptItemFileLogsEveryPassAndFiresNothing) {
  tarvo::testing::ProcessLog log(kRunnerTarget);
  put(overdue_daily());
  tarvo::testing::write_text_file(store().root() / "items" / "broken.json", "{\"id\":");
  start();
  tick();
  // The readable item is overdue, yet it does not fire: one unreadable file fails the whole pass
  // before anything is started. The failed pass still counts, or start() and tick() would wait in
  // vain.
  EXPECT_EQ(executor_->call_count(), 0u);
  EXPECT_EQ(log.messages_with("agenda runner tick failed: ").size(), 2u);
}

TEST_F(AgendaRunner, FailedStartIsLoggedAndTriedAgainAtTheNextPass) {
  tarvo::testing::ProcessLog log(kRunnerTarget);
  executor_->answer_by_default(AgendaRunOutcome::failed("当前由另一台设备执行"));
  put(overdue_daily());
  start();
  tick();
  // Unlike a deferral, a failure sets no waiting time, so the next pass a minute later calls
  // again.
  EXPECT_EQ(executor_->call_count(), 2u);
  EXPECT_EQ(log.messages_with("agenda dispatch failed for d: 当前由另一台设备执行").size(), 2u);
}

TEST_F(AgendaRunner, SignedOutOrWithoutItemsNothingHappensQuietly) {
  tarvo::testing::ProcessLog log(kRunnerTarget);
  start();  // signed in, no items folder
  // Stored before the sign-out because put() needs the account's paths. The item is overdue, so
  // only the missing account can keep it from firing.
  put(overdue_daily());
  storage_->deactivate();
  tick();
  EXPECT_EQ(executor_->call_count(), 0u);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
