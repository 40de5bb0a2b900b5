// An edit of a digital employee that does not change when it runs never loses a run: the scheduler's pass
// comes up to a minute after the cron minute, and an edit in that gap must leave that minute's run due. The
// edits go through the employee route, the runs are what the scheduler's own claim walk takes.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../runs/runs_fixture.h"
#include "common/async/manual_clock.h"
#include "common/time_text.h"
#include "runtime/employee/employee_ops.h"
#include "runtime/employee/runner.h"
#include "runtime/employee/store.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::employee_test {
namespace {

using namespace std::chrono_literals;
namespace employee = runtime::employee;
using UtcTime = std::chrono::system_clock::time_point;

class EmployeeEditKeepsDueRun : public tarvo::testing::FreshHomeTest {};
class EmployeeCronByInstants : public tarvo::testing::FreshHomeTest {};

UtcTime instant(std::string_view text) { return *parse_rfc3339(text); }
const UtcTime kMinute = instant("2026-03-02T10:01:00Z");  // a cron minute of every case

// A signed-in server whose employee edits read the test's clock.
struct Server {
  Server() { core(*h.api()).edit_clock = &clock; }

  // An employee running every minute, created at `at`.
  std::string employee_every_minute(const std::string& name, UtcTime at) {
    clock.set_wall(at);
    employee::EmployeeOpsOptions options;
    options.now = [this] { return clock.wall_now(); };
    nlohmann::json request{{"name", name},
                           {"role", "分析"},
                           {"description", "看数据"},
                           {"avatar", "a.png"},
                           {"cron", "* * * * *"}};
    auto created = employee::create_employee(*h.user_storage(), {{"request", request}}, options);
    EXPECT_TRUE(created) << (created ? "" : created.error().full_text());
    return created ? created->at("id").get<std::string>() : std::string();
  }
  ::testing::AssertionResult patch(const std::string& id, const nlohmann::json& body, UtcTime at) {
    clock.set_wall(at);
    auto request = net::HttpRequest::patch(h.server().url("/api/v1/employees/" + id));
    request.json(body.dump());
    auto r = h.server().send(std::move(request));
    if (r.head.status != 200) return ::testing::AssertionFailure() << r.head.status << ": " << r.body;
    return ::testing::AssertionSuccess();
  }
  // The scheduler's claim walk of a pass at `at`: employee id -> the fire time claimed.
  std::map<std::string, UtcTime> pass(UtcTime at) {
    clock.set_wall(at);
    auto store = employee::open_employee_store(*h.user_storage());
    EXPECT_TRUE(store) << (store ? "" : store.error().full_text());
    std::map<std::string, UtcTime> claimed;
    if (!store) return claimed;
    auto outcome =
        employee::claim_due_occurrences(*store, at, {}, nullptr, [this] { return clock.wall_now(); });
    EXPECT_FALSE(outcome.failure) << outcome.failure->full_text();
    for (const auto& due : outcome.due) claimed[due.record.id] = due.scheduled_for;
    return claimed;
  }
  // Another device's copy of the employee with `changes` merged into its record, as cloud sync applies it.
  ::testing::AssertionResult synced(const std::string& id, const nlohmann::json& changes) {
    auto store = employee::open_employee_store(*h.user_storage());
    auto record = employee::load_employee(*store, id);
    if (!record) return ::testing::AssertionFailure() << record.error().full_text();
    nlohmann::json copy = nlohmann::json::parse(employee::employee_record_text(*record));
    copy.update(changes);
    server::cloud_sync::RemoteItem item;
    item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
    item.category = "employee";
    item.logical_key = id;
    item.revision = "r2";
    item.content_sha256 = std::string(64, 'c');
    storage::file_store::FileStore files(h.home() / "sync-store");
    auto applied = server::cloud_sync::apply_remote_item(
        files, {h.home(), h.user_storage()->require_paths()->user_root}, item, copy.dump());
    if (!applied) return ::testing::AssertionFailure() << applied.error().full_text();
    return ::testing::AssertionSuccess();
  }
  std::optional<UtcTime> next_run(const std::string& id) {
    auto store = employee::open_employee_store(*h.user_storage());
    auto record = employee::load_employee(*store, id);
    EXPECT_TRUE(record) << (record ? "" : record.error().full_text());
    if (!record || !record->next_run_at) return std::nullopt;
    return record->next_run_at->at;
  }

  runs_test::RunsHarness h;
  async::ManualClock clock{kMinute - 1min};
};

TEST_F(EmployeeEditKeepsDueRun, AnEditThatLeavesTheScheduleAloneKeepsTheRunWhereverItFalls) {
  Server s;
  enum class Timing { Before, InTheGap, AfterThePass };
  struct Edit {
    std::string name;
    nlohmann::json body;
  };
  // The edits of what the employee is (its title, its prompt, its description, its role), none of its timing.
  const std::vector<Edit> edits = {{"title", {{"name", "小王（改）"}}},
                                   {"prompt", {{"systemPromptExtra", "回答要简短"}}},
                                   {"description", {{"description", "看销售数据"}}},
                                   {"role", {{"role", "数据分析"}}}};
  int n = 0;
  for (const auto& edit : edits) {
    for (Timing timing : {Timing::Before, Timing::InTheGap, Timing::AfterThePass}) {
      SCOPED_TRACE(edit.name + (timing == Timing::Before     ? " / before"
                                : timing == Timing::InTheGap ? " / in the gap"
                                                             : " / after the pass"));
      // Each case a minute of its own, so that one employee's pass never claims another's.
      const UtcTime minute = kMinute + std::chrono::minutes(10 * n++);
      const std::string id = s.employee_every_minute("小王", minute - 50s);
      ASSERT_EQ(s.next_run(id), minute);
      std::optional<UtcTime> claimed_early;
      if (timing == Timing::AfterThePass) {
        auto early = s.pass(minute + 2s);
        ASSERT_EQ(early.count(id), 1u);
        claimed_early = early[id];
      }
      ASSERT_TRUE(s.patch(id, edit.body, timing == Timing::Before ? minute - 30s : minute + 5s));
      const UtcTime want = timing == Timing::AfterThePass ? minute + 1min : minute;
      EXPECT_EQ(s.next_run(id), want);
      auto claimed = s.pass(minute + 20s);
      if (timing == Timing::AfterThePass) {
        EXPECT_EQ(claimed_early, minute);
        EXPECT_EQ(claimed.count(id), 0u) << "the minute ran twice";
        EXPECT_EQ(s.pass(minute + 1min + 20s).at(id), minute + 1min);
      } else {
        ASSERT_EQ(claimed.count(id), 1u) << "the minute's run was lost";
        EXPECT_EQ(claimed.at(id), minute);
      }
      // Out of the way of the next cases' passes.
      ASSERT_TRUE(s.patch(id, {{"cronEnabled", false}}, minute + 2min));
    }
  }
}

// Twins, one of them edited just after each of three minutes: both run three times.
TEST_F(EmployeeEditKeepsDueRun, AnEmployeeEditedAfterEachMinuteRunsAsOftenAsItsTwin) {
  Server s;
  const std::string edited = s.employee_every_minute("小王", kMinute - 50s);
  const std::string twin = s.employee_every_minute("小李", kMinute - 50s);
  std::map<std::string, std::vector<UtcTime>> runs;
  for (int m = 0; m < 3; ++m) {
    const UtcTime minute = kMinute + std::chrono::minutes(m);
    ASSERT_TRUE(s.patch(edited, {{"description", "第 " + std::to_string(m + 1) + " 版"}}, minute + 5s));
    for (const auto& [id, at] : s.pass(minute + 20s)) runs[id].push_back(at);
  }
  const std::vector<UtcTime> every_minute = {kMinute, kMinute + 1min, kMinute + 2min};
  EXPECT_EQ(runs[edited], every_minute);
  EXPECT_EQ(runs[twin], every_minute);
}

// Edits in the gap that end where they began keep the minute's run, through the route and through another
// device's copies, however each step moved the next run on the way: each is judged against the run that
// was due before the first.
TEST_F(EmployeeEditKeepsDueRun, AnEditUndoneInTheGapKeepsTheRun) {
  Server s;
  struct Case {
    std::string name;
    nlohmann::json away;
    nlohmann::json back;
  };
  const std::vector<Case> cases = {
      {"another cron and back", {{"cron", "*/5 * * * *"}}, {{"cron", "* * * * *"}}},
      {"cron switched off and on", {{"cronEnabled", false}}, {{"cronEnabled", true}}},
      {"paused and resumed", {{"lifecycle", "paused"}}, {{"lifecycle", "active"}}},
  };
  int n = 0;
  for (bool by_sync : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (by_sync ? " / cloud-sync apply" : " / route"));
      const UtcTime minute = kMinute + std::chrono::minutes(10 * n++);
      const std::string id = s.employee_every_minute("小王", minute - 50s);
      ASSERT_EQ(s.next_run(id), minute);
      if (by_sync) {
        s.clock.set_wall(minute + 5s);
        ASSERT_TRUE(s.synced(id, c.away));
        ASSERT_TRUE(s.synced(id, c.back));
      } else {
        ASSERT_TRUE(s.patch(id, c.away, minute + 5s));
        ASSERT_NE(s.next_run(id), minute);
        ASSERT_TRUE(s.patch(id, c.back, minute + 10s));
      }
      EXPECT_EQ(s.next_run(id), minute);
      auto claimed = s.pass(minute + 20s);
      ASSERT_EQ(claimed.count(id), 1u) << "the minute's run was lost";
      EXPECT_EQ(claimed.at(id), minute);
      EXPECT_EQ(s.pass(minute + 30s).count(id), 0u) << "the minute ran twice";
      ASSERT_TRUE(s.patch(id, {{"cronEnabled", false}}, minute + 2min));
    }
  }
}

// What does change when it runs still works the next run out from the edit's instant.
TEST_F(EmployeeEditKeepsDueRun, AnEditOfTheScheduleStillMovesTheRun) {
  Server s;
  struct Case {
    std::string name;
    nlohmann::json body;
    bool runs;  // false: no next run at all
  };
  const std::vector<Case> cases = {{"another cron", {{"cron", "*/5 * * * *"}}, true},
                                   {"cron switched off", {{"cronEnabled", false}}, false},
                                   {"paused", {{"lifecycle", "paused"}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = s.employee_every_minute("小王", kMinute - 50s);
    ASSERT_TRUE(s.patch(id, c.body, kMinute + 5s));
    const auto next = s.next_run(id);
    if (!c.runs) {
      EXPECT_EQ(next, std::nullopt);
      continue;
    }
    ASSERT_TRUE(next);
    EXPECT_GT(*next, kMinute + 5s) << "the old minute was kept although the schedule changed";
  }
}

// The cron of an employee is judged by the minutes it gives, not by its text: an edit in the gap to a cron
// or a time zone that still runs at the due minute keeps that minute's run; one that leaves the minute out
// drops it. Through the employee route and through another device's copy applied by cloud sync.
TEST_F(EmployeeCronByInstants, AnEditInTheGapKeepsTheRunWhenTheEditedCronStillGivesTheMinute) {
  Server s;
  struct Case {
    std::string name;
    nlohmann::json body;
    bool keeps;
    bool any_minute;  // holds at whatever minute the case falls on, not only at one past the hour
  };
  const std::vector<Case> cases = {
      {"step of one", {{"cron", "*/1 * * * *"}}, true, true},
      {"range of every minute", {{"cron", "0-59 * * * *"}}, true, true},
      {"list of the minute and its neighbours", {{"cron", "0,1,2 * * * *"}}, true, false},
      {"the due minute alone", {{"cron", "1 * * * *"}}, true, false},
      {"every weekday listed", {{"cron", "* * * * 0-6"}}, true, true},
      {"another zone", {{"timezone", "Europe/Berlin"}}, true, true},
      {"another zone and an equal cron",
       {{"timezone", "America/New_York"}, {"cron", "*/1 * * * *"}},
       true,
       true},
      {"every five minutes", {{"cron", "*/5 * * * *"}}, false, false},
      {"another minute", {{"cron", "2 * * * *"}}, false, false},
      {"cron switched off", {{"cronEnabled", false}}, false, true},
  };
  // Cloud sync reads the system clock: its cases are built around the real minute that has just begun.
  const UtcTime real_minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  int n = 0;
  for (bool cloud : {false, true}) {
    for (const auto& c : cases) {
      if (cloud && !c.any_minute) continue;
      SCOPED_TRACE(std::string(cloud ? "cloud-sync apply / " : "PATCH / ") + c.name);
      // Each case a minute of its own, one past an hour.
      UtcTime minute = cloud ? real_minute : kMinute + std::chrono::hours(++n);
      const std::string id = s.employee_every_minute("小王", minute - 50s);
      const std::string twin = s.employee_every_minute("小李", minute - 50s);
      ASSERT_EQ(s.next_run(id), minute);
      if (cloud) {
        s.clock.set_wall(minute + 5s);
        ASSERT_TRUE(s.synced(id, c.body));
      } else {
        ASSERT_TRUE(s.patch(id, c.body, minute + 5s));
      }
      const auto next = s.next_run(id);
      if (c.keeps) {
        EXPECT_EQ(next, minute);
      } else if (next) {
        EXPECT_GT(*next, minute) << "the dropped minute was kept";
      }
      auto claimed = s.pass(minute + 20s);
      EXPECT_EQ(claimed.count(twin), 1u) << "the twin's run was lost";
      EXPECT_EQ(claimed.count(id), c.keeps ? 1u : 0u);
      if (claimed.count(id)) {
        EXPECT_EQ(claimed.at(id), minute);
      }
      // Out of the way of the next cases' passes.
      for (const auto& e : {id, twin}) ASSERT_TRUE(s.patch(e, {{"cronEnabled", false}}, minute + 2min));
    }
  }
}

// Twins over four minutes, one of them edited in each gap to another text of the same schedule or another
// zone: both run four times.
TEST_F(EmployeeCronByInstants, AnEmployeeWhoseCronTextChangesEachMinuteRunsAsOftenAsItsTwin) {
  Server s;
  const std::string edited = s.employee_every_minute("小王", kMinute - 50s);
  const std::string twin = s.employee_every_minute("小李", kMinute - 50s);
  const std::vector<nlohmann::json> edits = {{{"cron", "*/1 * * * *"}},
                                             {{"cron", "0-59 * * * *"}},
                                             {{"timezone", "Asia/Tokyo"}},
                                             {{"cron", "* * * * *"}, {"timezone", "Asia/Shanghai"}}};
  std::map<std::string, std::vector<UtcTime>> runs;
  std::vector<UtcTime> every_minute;
  for (std::size_t m = 0; m < edits.size(); ++m) {
    const UtcTime minute = kMinute + std::chrono::minutes(m);
    every_minute.push_back(minute);
    ASSERT_TRUE(s.patch(edited, edits[m], minute + 5s));
    for (const auto& [id, at] : s.pass(minute + 20s)) runs[id].push_back(at);
  }
  EXPECT_EQ(runs[edited], every_minute);
  EXPECT_EQ(runs[twin], every_minute);
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
