/*
 * Drives the employee scheduler on a manual clock against real employee.json files, with a
 * scripted dispatcher in place of real runs. Each pass claims due employees by moving nextRunAt
 * forward on file, then dispatches them, and the answer decides whether the old fire time is put
 * back. The fixture starts the scheduler on its own runtime, and tests move time with tick() and
 * wait on the pass count, so no test depends on real delays. Stopping and starting again over the
 * same files stands for a restart: the records survive, the clock-skew table does not.
 */
#include "runtime/employee/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/store.h"
#include "storage/current_user_storage.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::employee_scheduler_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::runtime::employee;  // NOLINT: the test names the scheduler's whole vocabulary
using Scheduler = tarvo::runtime::employee::EmployeeScheduler;
namespace fs = std::filesystem;
using Kind = EmployeeDispatchOutcome::Kind;

// Messages of both the scheduler and the employee store are looked up under this one target.
constexpr const char* kSchedulerTarget = "app_lib::runtime::employee";

// Unparsable text fails the test but still returns a value, the epoch, so the caller never reads
// an empty optional.
UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : UtcTime{};
}

// Answers each dispatch from a script (then with its default) and records every call, with the nextRunAt
// the employee's file showed while the call was in flight. A delay sleeps on the test's clock, so the test
// decides when the answer comes; `before_answer` runs on the blocking side just before it (an edit).
class RecordingDispatcher final : public EmployeeDispatcher {
 public:
  struct Call {
    std::string id;
    UtcTime fire_at;
    std::optional<std::string> catchup;
    std::optional<std::string> prompt_override;
    EmployeeTriggerKind trigger;
    std::size_t attachments;
    // Stays empty when the file does not parse or has no nextRunAt.
    std::optional<UtcTime> file_next_run;  // what employee.json held during the dispatch
  };

  // The clock is borrowed, not owned, so it must outlive the dispatcher.
  RecordingDispatcher(std::shared_ptr<const storage::UserPathsProvider> storage, async::Clock& clock)
      : storage_(std::move(storage)), clock_(&clock) {}

  // Queued answers are used once each, in order, before the default applies.
  void queue(Result<EmployeeDispatchOutcome> outcome) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(outcome));
  }
  void answer_by_default(Result<EmployeeDispatchOutcome> outcome) {
    std::lock_guard lock(mutex_);
    default_ = std::move(outcome);
  }
  // Each dispatch reads the delay once, at its start, so a change leaves a sleep already under way
  // as it is.
  void set_delay(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }
  void before_answer(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mutex_);
    before_answer_ = std::move(fn);
  }
  // Returns a copy taken under the lock, so a test can walk it while further dispatches are
  // recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const { return calls().size(); }
  int most_in_flight() const { return most_in_flight_.load(); }

  async::Task<Result<EmployeeDispatchOutcome>> dispatch_employee(
      EmployeeRecord employee, UtcTime fire_at, std::optional<std::string> prompt_override,
      std::optional<std::string> catchup_info, EmployeeTriggerKind trigger,
      std::vector<nlohmann::json> attachments, std::shared_ptr<const tarvo::storage::AccountHandle>) override {
    // Counts from entry until after the delay and the hook, so two dispatches waiting together
    // would show as 2 in most_in_flight().
    const int now_in_flight = ++in_flight_;
    most_in_flight_ = std::max(most_in_flight_.load(), now_in_flight);
    // Only a starting value: the script or the default replaces it below.
    Result<EmployeeDispatchOutcome> outcome = EmployeeDispatchOutcome::started("conv-1");
    std::chrono::seconds delay{0};
    std::function<void(const std::string&)> hook;
    {
      // The lock covers the record and the choice of answer and ends before the co_await. Held
      // across the sleep, it would block the test thread in call_count(), and that thread is the
      // one that has to advance the clock.
      std::lock_guard lock(mutex_);
      std::optional<UtcTime> file_next;
      auto text =
          testing::read_text_file(storage_->paths()->user_root / "employees" / employee.id / "employee.json");
      if (auto stored = deserialize_EmployeeRecord(text); stored && stored->next_run_at)
        file_next = stored->next_run_at->at;
      // Recorded before the sleep, so a test sees the call while its answer is still pending.
      calls_.push_back(
          {employee.id, fire_at, catchup_info, prompt_override, trigger, attachments.size(), file_next});
      if (!script_.empty()) {
        outcome = std::move(script_.front());
        script_.pop_front();
      } else {
        outcome = default_;
      }
      delay = delay_;
      hook = before_answer_;
    }
    // With no delay the clock is not touched, so the answer comes without any advance.
    if (delay.count() > 0) co_await async::sleep_for(delay, *clock_);
    // Runs outside the lock and after the claim was recorded, so its edit falls between the claim
    // and the scheduler's handling of the answer.
    if (hook) hook(employee.id);
    --in_flight_;
    co_return outcome;
  }

 private:
  std::shared_ptr<const storage::UserPathsProvider> storage_;
  async::Clock* clock_;
  mutable std::mutex mutex_;
  std::deque<Result<EmployeeDispatchOutcome>> script_;
  Result<EmployeeDispatchOutcome> default_ = EmployeeDispatchOutcome::started("conv-1");
  std::chrono::seconds delay_{0};
  std::function<void(const std::string&)> before_answer_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

// Shared ground for both suites: a fresh home with a signed-in user, the manual clock, and at most
// one scheduler at a time. Files, clock and dispatcher outlive a stop() and start() pair, so
// recorded calls add up across restarts within a test.
class SchedulerTest : public testing::FreshHomeTest {
 protected:
  SchedulerTest() {
    runtime_.start();
    EXPECT_TRUE(storage_->activate(1, 1));
  }
  // The scheduler's task must end first, because stop() waits for it on the runtime's executor.
  ~SchedulerTest() override {
    stop();
    runtime_.stop();
  }

  fs::path employees() const { return storage_->paths()->user_root / "employees"; }
  EmployeeStore store() const {
    return EmployeeStore(employees(), tarvo_home() / "employee-templates-cache");
  }

  // An active employee of `cron` whose next run is `next`.
  static EmployeeRecord employee(std::string id, std::optional<std::string> cron,
                                 std::optional<UtcTime> next) {
    EmployeeRecord r;
    r.id = std::move(id);
    r.name = "n";
    r.role = "r";
    r.timezone = "UTC";
    r.cron = std::move(cron);
    r.resource_config = nlohmann::json::object();
    r.created_at = Instant{UtcTime{} + 1h};
    // Far in the past, so the time that a claim writes to updatedAt cannot be mistaken for it.
    r.updated_at = Instant{UtcTime{} + 2h};
    if (next) r.next_run_at = Instant{*next};
    return r;
  }
  // A failed ASSERT here leaves only this helper; the test that called it goes on with the failure
  // recorded.
  void put(const EmployeeRecord& r) { ASSERT_TRUE(write_employee_record(employees(), r)); }
  std::string file_of(const std::string& id) const {
    return testing::read_text_file(employees() / id / "employee.json");
  }
  EmployeeRecord stored(const std::string& id) const {
    auto r = deserialize_EmployeeRecord(file_of(id));
    EXPECT_TRUE(r) << id;
    return r ? *r : EmployeeRecord{};
  }
  std::optional<UtcTime> next_run(const std::string& id) const {
    auto r = stored(id);
    return r.next_run_at ? std::optional<UtcTime>(r.next_run_at->at) : std::nullopt;
  }

  // Starts a scheduler (a fresh one: a restart of the program) and waits for its first pass.
  void start(const char* zone = "UTC") {
    // Ends the previous scheduler first, so two never work on the same files. The new one begins
    // with a pass count of 0 and an empty skew table.
    stop();
    EmployeeSchedulerOptions options;
    options.zone = find_time_zone(zone);
    ASSERT_NE(options.zone, nullptr) << zone;
    scheduler_ = std::make_shared<Scheduler>(storage_, dispatcher_, clock_, options);
    handle_ =
        async::spawn(runtime_.executor(), [s = scheduler_]() -> async::Task<void> { co_await s->run(); });
    // The first pass needs no clock advance. With a dispatch delay set it could not end here,
    // since nothing moves the clock during this wait.
    ASSERT_TRUE(test::wait_until([&] { return scheduler_->passes() == 1; })) << "the first pass did not end";
  }
  void stop() {
    if (!scheduler_) return;
    // Abort only asks the task to end; the join waits until it has, and only then is the scheduler
    // let go.
    handle_.abort();
    (void)async::block_on(runtime_.executor(), handle_.join());  // aborted, as asked
    scheduler_.reset();
  }
  // One period on the manual clock, and the pass it brings.
  void tick() {
    // Expects the scheduler to be idle between passes. The count is read before the advance, so
    // the wait is for exactly the pass that this period brings.
    const auto before = scheduler_->passes();
    clock_.advance(Scheduler::kPeriod);
    ASSERT_TRUE(test::wait_until([&] { return scheduler_->passes() == before + 1; }))
        << "no pass after a tick";
  }
  // Minutes from the pass time (the clock's wall time) to the employee's retry instant.
  long held_minutes(const std::string& id) const {
    // Gives -1 when the employee is not in the table, which no real hold equals. The difference is
    // cut to whole minutes.
    auto table = scheduler_->clock_skew_table();
    auto it = table.find(id);
    if (it == table.end()) return -1;
    return std::chrono::duration_cast<std::chrono::minutes>(it->second.retry_at - clock_.wall_now()).count();
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the storage and the
  // clock it uses, and the runtime goes last.
  async::Runtime runtime_{test::checked_runtime_options()};
  // Twenty seconds past the minute: a fire time of 10:17 is already due at the first pass, and
  // 10:18 is due one tick later.
  async::ManualClock clock_{at("2026-05-10T10:17:20Z")};
  std::shared_ptr<storage::CurrentUserStorage> storage_ =
      std::make_shared<storage::CurrentUserStorage>(tarvo_home(), clock_);
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>(storage_, clock_);
  std::shared_ptr<Scheduler> scheduler_;
  async::TaskHandle handle_;
};

// Two suite names over the same fixture. This one hides the scheduler class of the same name,
// which is why the tests reach that class through the alias Scheduler.
class EmployeeScheduler : public SchedulerTest {};
class SchedulerClock : public SchedulerTest {};

TEST_F(EmployeeScheduler, MissedFireTimesGiveOneRunForTheEarliestWithTheCountedNote) {
  struct Case {
    const char* cron;
    const char* next;
    const char* fire;
    std::optional<std::string> note;
    const char* next_after;
  };
  // At 10:17:20 the first employee has passed 10:05, 10:10 and 10:15: the earliest runs and two
  // are skipped. The second has passed only 10:15, so it gets no note. The third runs each 1 March
  // and has passed 2025 and 2026, so one is skipped and the next is in 2027.
  const std::vector<Case> cases = {
      {"*/5 * * * *", "2026-05-10T10:05:00Z", "2026-05-10T10:05:00Z",
       "（补跑，本次触发时间：2026-05-10 10:05，跳过了 2 次）", "2026-05-10T10:20:00Z"},
      {"*/5 * * * *", "2026-05-10T10:15:00Z", "2026-05-10T10:15:00Z", std::nullopt, "2026-05-10T10:20:00Z"},
      {"0 9 1 3 *", "2025-03-01T09:00:00Z", "2025-03-01T09:00:00Z",
       "（补跑，本次触发时间：2025-03-01 09:00，跳过了 1 次）", "2027-03-01T09:00:00Z"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    put(employee("e" + std::to_string(i), cases[i].cron, at(cases[i].next)));
  start();
  auto calls = dispatcher_->calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (const auto& call : calls) {
    // The order of calls is not assumed; the digit in the id leads back to the case, as in e2 to
    // index 2.
    const auto& c = cases.at(std::stoul(call.id.substr(1)));
    SCOPED_TRACE(call.id);
    EXPECT_EQ(call.fire_at, at(c.fire));
    EXPECT_EQ(call.catchup, c.note);
    EXPECT_EQ(call.trigger, EmployeeTriggerKind::Scheduled);
    EXPECT_EQ(call.prompt_override, std::nullopt);
    EXPECT_EQ(call.attachments, 0u);
    EXPECT_EQ(call.file_next_run, at(c.next_after)) << "the claim is on file before its dispatch";
    // Looks at the raw text as well, because parsing would also accept other spellings of the same
    // instant.
    EXPECT_NE(file_of(call.id).find(std::string("\"nextRunAt\": \"") + c.next_after + "\""),
              std::string::npos);
    // The claim stamps the record with the wall time of the pass.
    EXPECT_EQ(stored(call.id).updated_at.at, at("2026-05-10T10:17:20Z"));
  }
  for (int i = 0; i < 2; ++i) tick();
  EXPECT_EQ(dispatcher_->call_count(), cases.size()) << "no fire time runs twice";
  tick();  // 10:20:20: the */5 employees are due for 10:20
  EXPECT_EQ(dispatcher_->call_count(), cases.size() + 2);
}

TEST_F(EmployeeScheduler, EmployeesThatCannotRunAreNeverClaimedNorRewritten) {
  tarvo::testing::ProcessLog log(kSchedulerTarget);
  const UtcTime past = at("2026-05-10T10:00:00Z");
  // Each record has one reason not to run. Most carry a fire time that has already passed, so that
  // reason alone must hold them back; the last is due only 40 seconds after the first pass.
  std::vector<EmployeeRecord> idle = {
      employee("paused", "* * * * *", past),
      employee("archived", "* * * * *", past),
      employee("disabled", "* * * * *", past),
      employee("no-cron", std::nullopt, past),
      employee("bad-cron", "61 * * * *", past),
      employee("no-next", "* * * * *", std::nullopt),
      employee("future", "* * * * *", at("2026-05-10T10:18:00Z")),
  };
  idle[0].lifecycle = EmployeeLifecycle::Paused;
  idle[1].lifecycle = EmployeeLifecycle::Archived;
  idle[2].cron_enabled = false;
  for (const auto& r : idle) put(r);
  // The one employee that can run, which shows that the pass did go through the folder.
  put(employee("due", "* * * * *", past));
  fs::create_directories(employees() / "no-file");
  {
    fs::create_directories(employees() / "corrupt");
    // Text that does not parse costs one warning and the scan goes on, unlike the unreadable bytes
    // in the half-way claim test.
    std::ofstream(employees() / "corrupt" / "employee.json") << "{";
  }
  std::vector<std::string> before;
  for (const auto& r : idle) before.push_back(file_of(r.id));

  start();
  auto calls = dispatcher_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "due");
  // Compares whole file texts, so even a rewrite with the same values but another layout would
  // show.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(file_of(idle[i].id), before[i]) << idle[i].id;
  EXPECT_EQ(log.messages_with("[EmployeeStore] failed to parse " +
                              (employees() / "corrupt" / "employee.json").string())
                .size(),
            1u);
}

// Each round makes two dispatches, one with the queued answer and one a tick later with the
// default, so round i starts from 2 * i calls.
TEST_F(EmployeeScheduler, AnswersDecideWhetherTheFireTimeIsPutBack) {
  tarvo::testing::ProcessLog log(kSchedulerTarget);
  const UtcTime fire = at("2026-05-10T10:17:00Z");
  struct Case {
    Result<EmployeeDispatchOutcome> outcome;
    bool put_back;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {EmployeeDispatchOutcome::started("conv-9"), false, nullptr},
      {EmployeeDispatchOutcome::already_completed(), false, nullptr},
      {EmployeeDispatchOutcome::held(), true, nullptr},
      {fail("该员工正在处理中"), true, "[EmployeeScheduler] dispatch failed for e: 该员工正在处理中"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The old scheduler must be gone before the record is reset, or its passes could act on the
    // new file.
    stop();
    log.clear();
    // The last round's tick left the wall time at 10:18:20; each round needs the same start.
    clock_.set_wall(at("2026-05-10T10:17:20Z"));
    put(employee("e", "* * * * *", fire));
    dispatcher_->queue(cases[i].outcome);
    start();
    ASSERT_EQ(dispatcher_->call_count(), 2 * i + 1);
    // A run that started or was already complete keeps the claim's 10:18; held and failed answers
    // bring 10:17 back.
    EXPECT_EQ(next_run("e"), cases[i].put_back ? fire : at("2026-05-10T10:18:00Z"));
    EXPECT_EQ(log.messages_with("dispatch failed").size(), cases[i].warning ? 1u : 0u);
    if (cases[i].warning) {
      EXPECT_EQ(log.messages_with(cases[i].warning).size(), 1u);
    }
    // A fire time put back is claimed again by the next pass, with a fresh count; one that ran is not.
    tick();
    ASSERT_EQ(dispatcher_->call_count(), 2 * i + 2);
    auto last = dispatcher_->calls().back();
    // At 10:18:20 a fire time put back has 10:17 and 10:18 behind it, so it runs with a note.
    // Otherwise only 10:18 is due and there is none.
    EXPECT_EQ(last.fire_at, cases[i].put_back ? fire : at("2026-05-10T10:18:00Z"));
    EXPECT_EQ(last.catchup.has_value(), cases[i].put_back) << "10:17 and 10:18 both lie behind the pass";
  }
}

TEST_F(EmployeeScheduler, AnEditMadeDuringTheDispatchSurvivesTheAnswer) {
  tarvo::testing::ProcessLog log(kSchedulerTarget);
  // The user saves the employee (a new updatedAt, a new schedule) while the dispatch is in flight.
  dispatcher_->before_answer([this](const std::string& id) {
    auto r = stored(id);
    r.updated_at = Instant{at("2030-01-01T00:00:00Z")};
    r.next_run_at = Instant{at("2026-06-01T00:00:00Z")};
    // Written in place on the dispatcher's I/O thread: the route's own write, with its fsync, runs on a
    // blocking worker.
    std::ofstream(employees() / id / "employee.json", std::ios::binary | std::ios::trunc) << employee_record_text(r);
  });
  struct Case {
    Result<EmployeeDispatchOutcome> outcome;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {EmployeeDispatchOutcome::held(), "[EmployeeScheduler] skip stale deferred occurrence for e"},
      {fail("员工调度返回无效会话 ID"), "[EmployeeScheduler] skip stale failed occurrence for e"},
      {EmployeeDispatchOutcome::deferred(), "[EmployeeScheduler] skip stale clock-skew occurrence for e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    stop();
    log.clear();
    // Undoes the edit of the previous case, so the claim starts from a due record again.
    put(employee("e", "* * * * *", at("2026-05-10T10:17:00Z")));
    dispatcher_->queue(c.outcome);
    start();
    // The edited values must stand: neither the old fire time nor the claim's next one may
    // overwrite them.
    EXPECT_EQ(next_run("e"), at("2026-06-01T00:00:00Z"));
    EXPECT_EQ(stored("e").updated_at.at, at("2030-01-01T00:00:00Z"));
    EXPECT_EQ(log.messages_with(c.debug).size(), 1u);
    EXPECT_EQ(log.messages_with("occurrence failed for e").size(), 0u) << "stale is no error";
    // A stale deferral must leave no hold behind, or the edited schedule would be delayed by an
    // answer to the old one.
    EXPECT_TRUE(scheduler_->clock_skew_table().empty());
  }
}

TEST_F(EmployeeScheduler, ClockSkewHoldsFiveTenTwentyThirtyThirtyMinutesAndAnEditStartsAgain) {
  tarvo::testing::ProcessLog log(kSchedulerTarget);
  // Every dispatch is deferred, so each retry lengthens the hold.
  dispatcher_->answer_by_default(EmployeeDispatchOutcome::deferred());
  const UtcTime fire = at("2026-05-10T10:00:00Z");
  put(employee("e", "0 * * * *", fire));
  start();
  std::vector<long> holds = {held_minutes("e")};
  // The four holds before the fifth dispatch add up to 5 + 10 + 20 + 30 = 65 minutes, or 65 ticks;
  // the bound of 200 only ends the loop if retries stop coming.
  for (int i = 0; i < 200 && dispatcher_->call_count() < 5; ++i) {
    const auto before = dispatcher_->call_count();
    tick();
    // Measured at the wall time of the pass that made the dispatch, so it gives the full hold and
    // not what is left of it.
    if (dispatcher_->call_count() > before) holds.push_back(held_minutes("e"));
    EXPECT_EQ(next_run("e"), fire) << "a deferred fire time is back on file at once";
  }
  EXPECT_EQ(holds, (std::vector<long>{5, 10, 20, 30, 30}));
  for (const auto& call : dispatcher_->calls()) EXPECT_EQ(call.fire_at, fire);
  // The first hold runs from 10:17:20, so its retry time is 10:22:20. The text appears once, as
  // later deferrals have later retry times.
  EXPECT_EQ(log.messages_with("[EmployeeScheduler] clock skew deferred e occurrence 2026-05-10 10:00:00 UTC; "
                              "retry after 2026-05-10 10:22:20 UTC")
                .size(),
            1u);
  EXPECT_EQ(scheduler_->clock_skew_table().at("e").attempt, 5u);

  // An edit while held drops the entry at the next pass: the fire time is claimed at once, attempt 1.
  auto r = stored("e");
  // Only updatedAt changes; the fire time stays at 10:00, so it is the changed stamp that ends the
  // hold.
  r.updated_at = Instant{at("2030-01-01T00:00:00Z")};
  put(r);
  tick();
  // The sixth dispatch comes one tick after the fifth, although that one was to be held for 30
  // minutes.
  EXPECT_EQ(dispatcher_->call_count(), 6u);
  EXPECT_EQ(scheduler_->clock_skew_table().at("e").attempt, 1u);
  EXPECT_EQ(held_minutes("e"), 5);
}

TEST_F(EmployeeScheduler, AClaimThatStopsHalfWayDispatchesWhatItClaimedAndLogsTheScan) {
  tarvo::testing::ProcessLog log(kSchedulerTarget);
  const UtcTime fire = at("2026-05-10T10:00:00Z");
  for (const char* id : {"a", "b", "c", "d"}) put(employee(id, "0 * * * *", fire));
  fs::create_directories(employees() / "unreadable");
  // Bytes that are not valid UTF-8 make the read itself fail, and that ends the scan instead of
  // skipping one employee.
  std::ofstream(employees() / "unreadable" / "employee.json", std::ios::binary) << "\xff\xfe";
  start();
  ASSERT_EQ(log.messages_with("[EmployeeScheduler] scan failed: reading " +
                              (employees() / "unreadable" / "employee.json").string())
                .size(),
            1u);
  // Whatever the folder order, a record moved on was dispatched and one left alone was not.
  std::set<std::string> dispatched;
  for (const auto& call : dispatcher_->calls()) dispatched.insert(call.id);
  // How many employees were claimed depends on where the bad folder falls in the scan, so the
  // check is a pairing: a record claimed without a dispatch would lose its run, and one dispatched
  // without a claim would run again.
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(dispatched.contains(id), next_run(id) != fire) << id;
}

TEST_F(EmployeeScheduler, SignedOutPassesDoNothingAndAnotherUserStartsWithAnEmptyTable) {
  dispatcher_->answer_by_default(EmployeeDispatchOutcome::deferred());
  put(employee("e", "0 * * * *", at("2026-05-10T10:00:00Z")));
  start();
  ASSERT_EQ(scheduler_->clock_skew_table().size(), 1u);
  storage_->deactivate();
  // Ten minutes outlast the five-minute hold, so only the missing user keeps the retry from
  // happening.
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(dispatcher_->call_count(), 1u);
  EXPECT_EQ(scheduler_->clock_skew_table().size(), 1u) << "signed out, the table is kept";

  // The new user has no employees, so the pass dispatches nothing, and the holds of the previous
  // user must not carry over.
  ASSERT_TRUE(storage_->activate(1, 2));
  tick();
  EXPECT_TRUE(scheduler_->clock_skew_table().empty());
  EXPECT_EQ(dispatcher_->call_count(), 1u);
}

TEST_F(EmployeeScheduler, PassesNeverOverlapAndMissedTicksArriveInABurst) {
  dispatcher_->set_delay(150s);  // each answer of the first pass comes two and a half periods later
  put(employee("a", "* * * * *", at("2026-05-10T10:17:00Z")));
  put(employee("b", "* * * * *", at("2026-05-10T10:17:00Z")));
  // start() cannot be used here: it waits for the first pass, which needs the clock to move twice
  // before it ends.
  scheduler_ = std::make_shared<Scheduler>(storage_, dispatcher_, clock_,
                                           EmployeeSchedulerOptions{find_time_zone("UTC")});
  handle_ = async::spawn(runtime_.executor(), [s = scheduler_]() -> async::Task<void> { co_await s->run(); });
  for (std::size_t call = 1; call <= 2; ++call) {
    // The call is recorded before its sleep begins, so the sleeper count must be checked too. An
    // advance made before the sleep was registered would not count towards it, and the dispatch
    // would wait on.
    ASSERT_TRUE(test::wait_until([&] { return dispatcher_->call_count() == call && clock_.sleepers() == 1; }))
        << "dispatch " << call << " is not waiting";
    // The second dispatch has already taken its 150 seconds; this frees the later ones from
    // waiting.
    if (call == 2) dispatcher_->set_delay(0s);
    EXPECT_EQ(scheduler_->passes(), 0u);
    clock_.advance(150s);
  }
  // The first pass took five periods: the five ticks it missed run back to back, without the clock moving.
  ASSERT_TRUE(test::wait_until([&] { return scheduler_->passes() == 6; })) << scheduler_->passes();
  EXPECT_EQ(dispatcher_->most_in_flight(), 1);
  auto calls = dispatcher_->calls();
  // Two dispatches for 10:17, then two in the first pass of the burst. The other four passes find
  // nothing due, since the clock stands still.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[0].id, calls[1].id) << "the second due employee waits for the first answer";
  EXPECT_EQ(calls[2].fire_at, at("2026-05-10T10:18:00Z"));
  // The clock now shows 10:22:20: 10:18 runs, and 10:19 to 10:22 are the four skipped.
  EXPECT_EQ(calls[2].catchup, "（补跑，本次触发时间：2026-05-10 10:18，跳过了 4 次）");
}

// A deferral leaves the fire time on file and the hold in memory, so after a restart only the fire
// time counts.
TEST_F(SchedulerClock, ARestartThreeDaysLaterDispatchesOnceAndForgetsTheSkewTable) {
  dispatcher_->queue(EmployeeDispatchOutcome::deferred());
  put(employee("e", "0 * * * *", at("2026-05-10T10:00:00Z")));
  start();
  ASSERT_EQ(scheduler_->clock_skew_table().size(), 1u);
  ASSERT_EQ(next_run("e"), at("2026-05-10T10:00:00Z"));

  // Three days off: the program starts again; the deferred fire time is due at its first pass.
  stop();
  // Moves the wall time with no scheduler running, as when the program was off.
  clock_.set_wall(at("2026-05-13T10:17:20Z"));
  start();
  auto calls = dispatcher_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fire_at, at("2026-05-10T10:00:00Z"));
  // From 10 May 10:00 to 13 May 10:00 an hourly schedule has 73 fire times; one runs and 72 are
  // skipped.
  EXPECT_EQ(calls[1].catchup, "（补跑，本次触发时间：2026-05-10 10:00，跳过了 72 次）");
  EXPECT_EQ(next_run("e"), at("2026-05-13T11:00:00Z"));
  EXPECT_TRUE(scheduler_->clock_skew_table().empty());
  // These ticks reach 10:22:20, short of the next fire time at 11:00.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(dispatcher_->call_count(), 2u);
}

TEST_F(SchedulerClock, WallClockJumpsNeverRunAFireTimeTwice) {
  put(employee("e", "0 * * * *", at("2026-05-10T11:00:00Z")));
  start();
  EXPECT_EQ(dispatcher_->call_count(), 0u);

  // Forward three days: one dispatch for the stored fire time, counted.
  clock_.set_wall(at("2026-05-13T10:16:20Z"));
  tick();
  auto calls = dispatcher_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fire_at, at("2026-05-10T11:00:00Z"));
  // From 10 May 11:00 to 13 May 10:00 there are 72 hourly fire times, one run and 71 skipped.
  EXPECT_EQ(calls[0].catchup, "（补跑，本次触发时间：2026-05-10 11:00，跳过了 71 次）");
  ASSERT_EQ(next_run("e"), at("2026-05-13T11:00:00Z"));

  // Back two hours after the claim: nothing until the stored 11:00 comes round again.
  clock_.set_wall(at("2026-05-13T08:17:20Z"));
  // 162 minutes from 08:17:20 end at 10:59:20. The passes in between cross 09:00 and 10:00 again,
  // but the stored nextRunAt decides, so neither runs.
  for (int i = 0; i < 162; ++i) tick();  // up to 10:59:20
  EXPECT_EQ(dispatcher_->call_count(), 1u);
  tick();  // 11:00:20
  calls = dispatcher_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fire_at, at("2026-05-13T11:00:00Z"));
  // Only 11:00 lies behind this pass, so there is nothing to note.
  EXPECT_EQ(calls[1].catchup, std::nullopt);
}

TEST_F(SchedulerClock, DaylightSavingNightsInBerlinFollowAbsoluteTime) {
  // 30 2 * * * in Europe/Berlin: 02:30 does not exist on 29 March 2026 and happens twice on 25 October.
  struct Step {
    const char* wall;
    std::vector<const char*> fired;  // fire times dispatched by the pass at `wall`
    const char* next;                // nextRunAt after it
  };
  // 01:30 UTC is 02:30 in Berlin while winter time holds, one hour ahead of UTC.
  put(employee("e", "30 2 * * *", at("2026-03-28T01:30:00Z")));
  // Set before start(), so the first pass finds the fire time ten seconds old.
  clock_.set_wall(at("2026-03-28T01:30:10Z"));
  start("Europe/Berlin");
  const std::vector<Step> steps = {
      {"2026-03-29T00:30:10Z", {}, "2026-03-30T00:30:00Z"},  // 01:30 CET, before the jump
      {"2026-03-29T01:30:10Z", {}, "2026-03-30T00:30:00Z"},  // 03:30 CEST: 02:30 never came
      {"2026-03-30T00:30:10Z", {"2026-03-30T00:30:00Z"}, "2026-03-31T00:30:00Z"},
  };
  auto run_steps = [&](const std::vector<Step>& list) {
    for (const auto& step : list) {
      SCOPED_TRACE(step.wall);
      const auto before = dispatcher_->call_count();
      // Sets the wall one period early so that the advance in tick() lands on step.wall. Counting
      // from `before` keeps the steps independent of earlier dispatches.
      clock_.set_wall(at(step.wall) - Scheduler::kPeriod);
      tick();
      auto calls = dispatcher_->calls();
      ASSERT_EQ(calls.size() - before, step.fired.size());
      for (std::size_t i = 0; i < step.fired.size(); ++i)
        EXPECT_EQ(calls[before + i].fire_at, at(step.fired[i]));
      EXPECT_EQ(next_run("e"), at(step.next));
    }
  };
  ASSERT_EQ(dispatcher_->call_count(), 1u);
  // 02:30 on 30 March is summer time, two hours ahead of UTC, hence 00:30.
  EXPECT_EQ(next_run("e"), at("2026-03-30T00:30:00Z")) << "the night without 02:30 is passed over";
  run_steps(steps);

  // Jumps to October by rewriting the record instead of ticking through the months between.
  auto r = stored("e");
  r.next_run_at = Instant{at("2026-10-25T00:30:00Z")};  // 02:30 CEST, the first of the two
  put(r);
  // Both times that local clocks show 02:30 are fire times, an hour apart at 00:30 and 01:30 UTC.
  // The day after, winter time puts 02:30 at 01:30 UTC.
  run_steps({
      {"2026-10-25T00:30:10Z", {"2026-10-25T00:30:00Z"}, "2026-10-25T01:30:00Z"},
      {"2026-10-25T01:30:10Z", {"2026-10-25T01:30:00Z"}, "2026-10-26T01:30:00Z"},
  });

  // A claim made inside the repeated hour (02:15 CET, the second 02:15) still finds the next fire time.
  r = stored("e");
  r.next_run_at = Instant{at("2026-10-25T00:30:00Z")};
  put(r);
  // The pass at 01:15:10 UTC handles the first 02:30 late. The second is 15 minutes ahead, so the
  // next run is on the same night and not a day later.
  run_steps({{"2026-10-25T01:15:10Z", {"2026-10-25T00:30:00Z"}, "2026-10-25T01:30:00Z"}});
}

}  // namespace
}  // namespace tarvo::employee_scheduler_test
