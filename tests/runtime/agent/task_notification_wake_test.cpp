/*
 * Runs the controller that turns queued task notifications into agent runs, with time under the
 * tests' control. A notification enters through the queue's hook, waits out a delay in a sleeping
 * wake task and then goes to the spawn function, which returns a run id and a prepared dispatch;
 * its outcome decides between a running entry, a retry with back-off and a failure. The end of a
 * run comes back through release, which clears the entry or schedules another wake. An
 * installation brings a new generation, and work left from an older one must not start runs. Tests
 * wait for the wake task to sleep before they advance the clock.
 */
#include "runtime/agent/task_notification_wake.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "runtime/agent/async_task_store.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorded {
  std::string session, event;
  std::optional<std::string> kind;
  bool operator==(const Recorded&) const = default;
};

// The controller on a one-thread runtime and a manual clock, with a scripted spawn function whose dispatch
// answers like the web API's: PermanentFailure once the binding no longer holds its queue and generation.
class NotificationWake : public ::testing::Test {
 protected:
  NotificationWake() : rt_(test::checked_runtime_options()) {
    rt_.start();
    wake_ = TaskNotificationWake::create(
        rt_.executor(),
        {&clock_, [this](const std::string& s, std::string_view e, std::optional<WakeState> k) {
           std::lock_guard lock(mutex_);
           records_.push_back(
               {s, std::string(e), k ? std::optional(std::string(wake_state_name(*k))) : std::nullopt});
         }});
  }
  ~NotificationWake() override {
    // New generation, then time enough for every waiting task to see it and end; the controller goes when
    // the last task holding it has ended, so nothing is left running when the runtime stops.
    auto last_queue = std::make_shared<TaskNotificationQueue>();
    (void)install(last_queue);
    // One step of 10s outlasts the longest delay, 2000ms; the loop is for a task that goes back to
    // sleep.
    for (int i = 0; i < 10 && clock_.sleepers() > 0; ++i) clock_.advance(10s);
    if (!stopped_) async::block_on(rt_.executor(), wake_->stop());
    // A weak pointer watches the controller while the fixture gives up its own references. A
    // prepared dispatch also holds a strong one, so expiry shows that those have gone too before
    // the runtime stops.
    std::weak_ptr<TaskNotificationWake> controller = wake_;
    wake_.reset();
    queue_.reset();
    last_queue.reset();
    EXPECT_TRUE(test::wait_until([&] { return controller.expired(); })) << "a wake task kept running";
    rt_.stop();
  }

  std::uint64_t install(std::shared_ptr<TaskNotificationQueue> queue) {
    return async::block_on(rt_.executor(), wake_->install(std::move(queue), app_));
  }
  void script_spawn() {
    // Captures this and not wake_: the controller keeps the function, so a strong pointer inside
    // it would make the controller own itself and the wait in the destructor would fail. Run ids
    // count calls over all sessions, retries included, and an exhausted script means Dispatched.
    ASSERT_TRUE(wake_->set_spawn_fn([this](std::uint64_t generation, std::string session) {
      std::lock_guard lock(mutex_);
      std::string run = "run-" + std::to_string(spawned_.size() + 1);
      spawned_.push_back(session);
      WakeDispatchOutcome outcome = WakeDispatchOutcome::Dispatched;
      if (!script_.empty()) {
        outcome = script_.front();
        script_.pop_front();
      }
      // queue_ and gate_ are copied at the moment of the call, so a test has to set them before it
      // lets the delay run out.
      return WakeSpawn{run, dispatch(wake_, queue_, generation, outcome, gate_)};
    }));
  }
  static async::Task<WakeDispatchOutcome> dispatch(std::shared_ptr<TaskNotificationWake> wake,
                                                   std::shared_ptr<TaskNotificationQueue> queue,
                                                   std::uint64_t generation, WakeDispatchOutcome outcome,
                                                   std::shared_ptr<async::Notify> gate) {
    if (gate) co_await gate->notified();
    // Checked after the gate and not before, so an installation that lands while the dispatch is
    // held is noticed and overrides the scripted outcome.
    const auto [current, bound] = wake->is_current_wake_binding(queue);
    if (!current || bound != generation) co_return WakeDispatchOutcome::PermanentFailure;
    co_return outcome;
  }
  void notify(const std::string& session) {
    queue_->enqueue("task", "<task-notification>", session, std::nullopt);
  }
  void release(std::uint64_t generation, const std::string& session, const std::string& run) {
    async::block_on(rt_.executor(), wake_->release_task_notification_wake(generation, session, run, queue_));
  }
  std::optional<WakeEntry> entry(const std::string& session) {
    return async::block_on(rt_.executor(), wake_->entry(session));
  }
  std::vector<Recorded> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.event);
    return out;
  }
  std::size_t spawn_calls() {
    std::lock_guard lock(mutex_);
    return spawned_.size();
  }
  // Waits until the wake task sleeps and checks the delay it sleeps for.
  void expect_sleeping_for(std::chrono::milliseconds delay) {
    // The sleeper has to be there first: if the clock moved before the task went to sleep, its
    // delay would count from the later time. A failed ASSERT leaves this helper but not the
    // calling test.
    ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() == 1; })) << "no wake task waits";
    EXPECT_EQ(*clock_.next_deadline() - clock_.now(), delay);
  }
  void wait_for_events(std::size_t n) {
    ASSERT_TRUE(test::wait_until([&] { return records().size() >= n; })) << "recorded: " << events().size();
  }

  async::ManualClock clock_;
  async::Runtime rt_;
  std::shared_ptr<TaskNotificationWake> wake_;
  std::shared_ptr<TaskNotificationQueue> queue_ = std::make_shared<TaskNotificationQueue>();
  std::shared_ptr<const void> app_ = std::make_shared<int>(0);
  std::mutex mutex_;
  std::vector<Recorded> records_;
  std::vector<std::string> spawned_;
  std::deque<WakeDispatchOutcome> script_;
  std::shared_ptr<async::Notify> gate_;
  bool stopped_ = false;
};

TEST_F(NotificationWake, BackOffTable) {
  // Zero attempts is the first wait, 400ms. From one on, 200ms doubles with each further attempt
  // up to a cap: 4 gives 200 * 8 = 1600, while 5 would give 3200 and is held at 2000. The largest
  // 32-bit count has to reach the cap without overflow, and the increment below stays there
  // instead of wrapping to 0.
  const std::pair<std::uint32_t, int> cases[] = {{0, 400},  {1, 200},  {2, 400},   {3, 800},
                                                 {4, 1600}, {5, 2000}, {11, 2000}, {4294967295u, 2000}};
  for (auto [attempts, ms] : cases)
    EXPECT_EQ(wake_delay(attempts), std::chrono::milliseconds(ms)) << attempts;
  EXPECT_EQ(saturating_increment(4294967295u), 4294967295u);
  EXPECT_EQ(saturating_increment(3), 4u);
}

TEST_F(NotificationWake, TwoNotificationsWithinTheDelayGiveOneRun) {
  const auto generation = install(queue_);
  script_spawn();
  notify("c1");
  expect_sleeping_for(400ms);
  notify("c1");
  wait_for_events(2);
  clock_.advance(399ms);
  EXPECT_EQ(spawn_calls(), 0u);
  clock_.advance(1ms);
  wait_for_events(3);
  EXPECT_EQ(spawn_calls(), 1u);
  EXPECT_EQ(records(), (std::vector<Recorded>{{"c1", "wake_requested", std::nullopt},
                                              {"c1", "wake_coalesced", "scheduled"},
                                              {"c1", "wake_dispatched", std::nullopt}}));
  auto running = entry("c1");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, WakeState::running);
  EXPECT_EQ(running->run_id, "run-1");

  // Another run's end leaves it; its own run's end with nothing queued clears it.
  release(generation, "c1", "run-other");
  EXPECT_EQ(entry("c1")->state, WakeState::running);
  (void)queue_->take_session("c1");
  // The queue was emptied just before because release looks there: with a notification for c1
  // still queued, the end of run-1 would schedule another wake instead.
  release(generation, "c1", "run-1");
  EXPECT_FALSE(entry("c1"));
  EXPECT_EQ(events().back(), "wake_release_cleanup");
}

TEST_F(NotificationWake, StopEndsAWaitingWakeAndLaterNotificationsStartNothing) {
  const auto generation = install(queue_);
  script_spawn();
  notify("c1");
  expect_sleeping_for(400ms);
  // No clock advance: the stop itself has to wake the task and see it end.
  async::block_on(rt_.executor(), wake_->stop());
  stopped_ = true;
  // stop returns after the task has ended, so these checks need no polling.
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_FALSE(entry("c1"));
  // stop gives up the binding as well, so the old queue and the old generation no longer count,
  // and neither the notification nor the release below schedules anything.
  const auto [current, bound] = wake_->is_current_wake_binding(queue_);
  EXPECT_FALSE(current);
  EXPECT_NE(bound, generation);

  notify("c1");
  release(generation, "c1", "run-1");
  clock_.advance(10s);
  async::block_on(rt_.executor(), wake_->stop());  // a second stop has nothing to wait for
  EXPECT_EQ(spawn_calls(), 0u);
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{"wake_requested"});
}

TEST_F(NotificationWake, BusyBacksOffAndTheReleaseTriesAtOnce) {
  const auto generation = install(queue_);
  // Seven Busy answers use up the script, and the eighth call gets Dispatched.
  script_.assign(7, WakeDispatchOutcome::Busy);
  script_spawn();
  notify("c1");
  // The waits before the tries with 0 to 6 attempts behind them. The one after the seventh Busy is
  // checked below the loop.
  const std::chrono::milliseconds delays[] = {400ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    expect_sleeping_for(delays[i]);
    clock_.advance(delays[i]);
    // The spawn call comes after the task has left its sleep, so the sleeper found in the next
    // round belongs to the retry and not to this try.
    ASSERT_TRUE(test::wait_until([&] { return spawn_calls() == i + 1; })) << "try " << i;
  }
  expect_sleeping_for(2000ms);
  EXPECT_EQ(entry("c1")->attempts, 7u);
  // The user's turn ends: the waiting task tries without waiting out its delay.
  release(generation, "c1", "run-of-the-user-turn");
  // One request, seven retries and one dispatch make nine; the release adds no event of its own.
  // The clock does not move here, so the eighth try comes from the release cutting the sleep
  // short.
  wait_for_events(9);
  EXPECT_EQ(spawn_calls(), 8u);
  const auto got = events();
  EXPECT_EQ(std::count(got.begin(), got.end(), "wake_busy_retry"), 7);
  EXPECT_EQ(got.front(), "wake_requested");
  EXPECT_EQ(got.back(), "wake_dispatched");
  EXPECT_EQ(entry("c1")->attempts, 0u);
  for (const auto& r : records()) EXPECT_EQ(r.kind, std::nullopt) << r.event;
}

TEST_F(NotificationWake, ConsumedNotificationsSkipTheRun) {
  install(queue_);
  script_spawn();
  notify("c1");
  expect_sleeping_for(400ms);
  (void)queue_->take_session("c1");  // a user turn took them up meanwhile
  // After the delay the task looks at the queue again before it calls the spawn function. Nothing
  // is left for c1, so it drops the entry and no call is counted.
  clock_.advance(400ms);
  wait_for_events(2);
  EXPECT_EQ(events(), (std::vector<std::string>{"wake_requested", "wake_empty_skip"}));
  EXPECT_EQ(spawn_calls(), 0u);
  EXPECT_FALSE(entry("c1"));
}

TEST_F(NotificationWake, MissingSpawnFunctionRemovesTheEntry) {
  install(queue_);
  notify("c1");
  expect_sleeping_for(400ms);
  // No spawn function is set in this test. The notification is still queued when the delay ends,
  // so the entry goes because of the missing function and not because of an empty queue.
  clock_.advance(400ms);
  wait_for_events(2);
  EXPECT_EQ(events(), (std::vector<std::string>{"wake_requested", "wake_spawn_fn_missing"}));
  EXPECT_FALSE(entry("c1"));
}

TEST_F(NotificationWake, ReinstallationEndsOldWorkSilently) {
  install(queue_);
  script_spawn();
  notify("c1");
  expect_sleeping_for(400ms);
  auto next_queue = std::make_shared<TaskNotificationQueue>();
  // Generations count from 1, so the second installation gives 2. The old task gets its full 400ms
  // below, and has to leave without a spawn call or an event.
  const auto second = install(next_queue);
  EXPECT_EQ(second, 2u);
  clock_.advance(400ms);
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() == 0; }));
  notify("c1");  // the old queue's hook belongs to the old generation
  EXPECT_FALSE(entry("c1"));
  EXPECT_EQ(events(), std::vector<std::string>{"wake_requested"});
  EXPECT_EQ(spawn_calls(), 0u);

  // A dispatch prepared under the old generation and awaited after the next installation fails for good.
  queue_ = next_queue;
  // The gate holds the dispatch between the spawn call and its binding check. The third
  // installation falls into that gap, so the check fails and, unlike the silent end above, a
  // permanent failure is recorded.
  gate_ = std::make_shared<async::Notify>();
  notify("c2");
  expect_sleeping_for(400ms);
  clock_.advance(400ms);
  ASSERT_TRUE(test::wait_until([&] { return spawn_calls() == 1; }));
  install(std::make_shared<TaskNotificationQueue>());
  gate_->notify_one();
  wait_for_events(3);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"wake_requested", "wake_requested", "wake_permanent_failure"}));
}

TEST_F(NotificationWake, RunEndingDuringDispatch) {
  const auto generation = install(queue_);
  gate_ = std::make_shared<async::Notify>();
  script_spawn();
  notify("c1");
  expect_sleeping_for(400ms);
  clock_.advance(400ms);
  ASSERT_TRUE(test::wait_until([&] { return spawn_calls() == 1; }));
  // The call is counted inside the spawn function, before the controller has the run id, so a
  // second wait is needed until the entry reads dispatching.
  ASSERT_TRUE(test::wait_until([&] {
    auto e = entry("c1");
    return e && e->state == WakeState::dispatching;
  }));
  // The run is over before its dispatch has reported, so release just sets a flag. When the gate
  // opens and the outcome arrives, the flag and the emptied queue lead to a cleanup; without the
  // flag the entry would stay running for a run that has already ended.
  release(generation, "c1", "run-1");
  EXPECT_TRUE(entry("c1")->released_during_dispatch);
  (void)queue_->take_session("c1");
  gate_->notify_one();
  wait_for_events(4);
  EXPECT_EQ(events(), (std::vector<std::string>{"wake_requested", "wake_released_during_dispatch",
                                                "wake_early_release_cleanup", "wake_dispatched"}));
  EXPECT_FALSE(entry("c1"));
}

TEST_F(NotificationWake, ReleaseRearmsAndReschedules) {
  notify("c1");  // queued before any installation: no hook saw it
  const auto generation = install(queue_);
  script_spawn();
  release(generation, "c2", "run-x");  // nothing queued for c2
  EXPECT_FALSE(entry("c2"));
  // c1 does have a notification waiting, so it is the wrong generation that keeps this release
  // from arming a wake.
  release(generation + 1, "c1", "run-x");  // not the binding's generation
  EXPECT_FALSE(entry("c1"));
  // With no entry there is no run id to match; the queued notification is enough for release to
  // arm a wake, recorded as rearmed and not as requested.
  release(generation, "c1", "run-x");
  EXPECT_EQ(events(), std::vector<std::string>{"wake_release_rearmed"});
  expect_sleeping_for(400ms);
  clock_.advance(400ms);
  wait_for_events(2);
  EXPECT_EQ(entry("c1")->state, WakeState::running);
  // Nothing took the notification for c1 from the queue, so the end of run-1 puts the entry back
  // to scheduled, with the first wait of 400ms again.
  release(generation, "c1", "run-1");  // the woken run ended with notifications still queued
  EXPECT_EQ(events().back(), "wake_release_reschedule");
  EXPECT_EQ(entry("c1")->state, WakeState::scheduled);
  expect_sleeping_for(400ms);
}

// The spawn function runs while nothing is locked; an installation that lands meanwhile changes the entry,
// and the prepared dispatch is dropped without being awaited, so no run starts. Two I/O threads: the spawn
// function holds one while the installation runs on the other.
TEST_F(NotificationWake, DroppedUnawaitedWhenTheEntryChanged) {
  async::ManualClock clock;
  async::Runtime rt(async::Runtime::Options{2, 1});
  rt.start();
  std::mutex mutex;
  std::condition_variable changed;
  bool in_spawn = false, installed = false;
  std::atomic<bool> dispatch_started{false};
  std::weak_ptr<int> dispatch_frame;  // lives as long as the prepared dispatch
  std::vector<std::string> recorded;
  auto wake = TaskNotificationWake::create(
      rt.executor(), {&clock, [&](const std::string&, std::string_view e, std::optional<WakeState>) {
                        std::lock_guard lock(mutex);
                        recorded.emplace_back(e);
                      }});
  auto queue = std::make_shared<TaskNotificationQueue>();
  auto app = std::make_shared<int>(0);
  (void)async::block_on(rt.executor(), wake->install(queue, app));
  ASSERT_TRUE(wake->set_spawn_fn([&](std::uint64_t, std::string) {
    std::unique_lock lock(mutex);
    // This local pointer dies when the function returns, which leaves the copy in the coroutine as
    // the sole owner. dispatch_frame thus expires when the prepared dispatch is destroyed.
    auto frame = std::make_shared<int>(0);
    dispatch_frame = frame;
    in_spawn = true;
    changed.notify_all();
    // Waiting releases the mutex, so the test can see in_spawn and later set installed, and the
    // sink can record meanwhile.
    changed.wait(lock, [&] { return installed; });
    auto dispatch = [](std::atomic<bool>* started, std::shared_ptr<int>) -> async::Task<WakeDispatchOutcome> {
      *started = true;
      // The body starts when the task is awaited, so a flag that stays false shows that the
      // dispatch was dropped unstarted.
      co_return WakeDispatchOutcome::Dispatched;
    };
    return WakeSpawn{"run-1", dispatch(&dispatch_started, frame)};
  }));
  queue->enqueue("t", "m", "c1", std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }));
  clock.advance(400ms);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, test::kWaitLimit, [&] { return in_spawn; }))
        << "the spawn function never ran";
  }
  (void)async::block_on(rt.executor(), wake->install(std::make_shared<TaskNotificationQueue>(), app));
  {
    std::lock_guard lock(mutex);
    installed = true;
  }
  changed.notify_all();
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return installed && dispatch_frame.expired();
  })) << "the prepared dispatch was kept";
  std::weak_ptr<TaskNotificationWake> controller = wake;
  wake.reset();
  queue.reset();
  ASSERT_TRUE(test::wait_until([&] { return controller.expired(); })) << "the wake task kept running";
  rt.stop();
  EXPECT_FALSE(dispatch_started.load());
  // The runtime has stopped, so no sink call can still be writing and the list is read without the
  // mutex. The drop itself records nothing.
  EXPECT_EQ(recorded, std::vector<std::string>{"wake_requested"});
}

TEST_F(NotificationWake, DefaultSinkWritesThePayload) {
  const auto home = testing::program_test_home().tarvo_home();
  storage::register_data_home_dir(home);
  ASSERT_EQ(storage::registered_data_home_dir(), home);
  // Only what this test writes: other tests of the program record into the same data home.
  const fs::path metrics = home / "logs" / "metrics.jsonl";
  const std::size_t before = testing::read_text_file(metrics).size();
  log_wake_diagnostic("c1", "wake_coalesced", WakeState::dispatching);
  log_wake_diagnostic("c1", "wake_requested", std::nullopt);
  const std::string text = testing::read_text_file(metrics).substr(before);
  const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["event"], "agent.task_notification_wake");
  EXPECT_EQ(first["conversationId"], "c1");
  EXPECT_EQ(first["payload"].dump(), R"({"event":"wake_coalesced","kind":"dispatching"})");
  // A missing state is written as an explicit null, so the kind key is there in both records.
  EXPECT_NE(text.find(R"("payload":{"event":"wake_requested","kind":null})"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::agent
