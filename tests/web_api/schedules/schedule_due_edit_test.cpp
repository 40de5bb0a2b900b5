// An edit of a schedule that does not change when it fires never loses a firing: the minute pass may come up
// to a minute after the fire time, and an edit in that gap (fixing a typo just after 09:00) must leave the
// 09:00 firing due. Every road that edits an item without touching its timing is held to that, before the
// fire time, in the gap and after the pass; an edit of the timing still reschedules.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../employees/employee_runs_fixture.h"
#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/employee/store.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "schedule_fixture.h"

namespace tarvo::web_api::runs_test {
namespace {

using namespace std::chrono_literals;
namespace tools_agenda = runtime::tools::builtin::agenda;

class ScheduleEditKeepsDueFiring : public tarvo::testing::FreshHomeTest {};

agenda::UtcTime instant(std::string_view text) { return *parse_rfc3339(text); }

// The fire time every case is built around.
const agenda::UtcTime kFire = instant("2026-03-02T09:00:00Z");

enum class Kind { OneShot, Daily };
enum class Timing { Before, InTheGap, AfterThePass };

struct EditRoad {
  std::string name;
  // Makes the edit at the clock's instant; false with a message when the road refused it.
  std::function<::testing::AssertionResult(ScheduleFixture&, async::ManualClock&, const std::string&)> edit;
};

::testing::AssertionResult patched(ScheduleFixture& f, const std::string& path, const nlohmann::json& body) {
  int status = 0;
  auto answer = f.patch(path, body.dump(), &status);
  if (status != 200)
    return ::testing::AssertionFailure() << path << " answered " << status << ": " << answer.dump();
  return ::testing::AssertionSuccess();
}

std::vector<EditRoad> edit_roads() {
  return {
      {"title",
       [](ScheduleFixture& f, async::ManualClock&, const std::string& id) {
         return patched(f, "/api/v1/schedules/" + id, {{"title", "日报（改）"}});
       }},
      {"prompt",
       [](ScheduleFixture& f, async::ManualClock&, const std::string& id) {
         return patched(f, "/api/v1/schedules/" + id, {{"prompt", "写今天的日报"}});
       }},
      // The organizer's own record edited: its schedules keep their firings.
      {"description",
       [](ScheduleFixture& f, async::ManualClock&, const std::string&) {
         return patched(f, "/api/v1/employees/emp-1", {{"description", "每天写日报"}});
       }},
      // The organizer edits its own item through its agenda tool, as its model would.
      {"organizer",
       [](ScheduleFixture& f, async::ManualClock& clock, const std::string& id) {
         tools_agenda::AgendaToolBinding binding{
             "emp-1", std::make_shared<const agenda::AgendaStore>(agenda::agenda_store_at(f.root_, clock))};
         runtime::tools::ToolExecutionContext context;
         auto done =
             tools_agenda::update_agenda_item(binding, {{"id", id}, {"title", "日报（组织者改）"}}, context);
         if (!done) return ::testing::AssertionFailure() << runtime::tools::tool_error_text(done.error());
         return ::testing::AssertionSuccess();
       }},
  };
}

agenda::AgendaItem item_of(Kind kind, const std::string& id) {
  agenda::AgendaItem item;
  item.id = id;
  item.title = "日报";
  item.prompt = "写日报";
  item.organizer_employee_id = "emp-1";
  item.participants.push_back(agenda::Participant{"emp-1", kFire - 24h});
  item.timezone = "Asia/Shanghai";
  item.start_at = kFire;
  item.next_fire_at = agenda::AgendaTime(kFire);
  if (kind == Kind::Daily) item.rule = agenda::RecurrenceRule{agenda::RecurrenceFreq::Daily, 1, {}, {}, {}};
  item.created_at = kFire - 24h;
  item.updated_at = kFire - 24h;
  return item;
}

void add_organizer(ScheduleFixture& f) {
  runtime::employee::EmployeeRecord record;
  record.id = "emp-1";
  record.name = "写手";
  ASSERT_TRUE(runtime::employee::write_employee_record(f.root_ / "employees", record));
}

// What the runner's pass at `at` picks: the ids and planned instants of the due items.
std::vector<std::pair<std::string, agenda::UtcTime>> picked(ScheduleFixture& f, agenda::UtcTime at,
                                                            const async::Clock& clock) {
  auto due = agenda::collect_due_agenda_items(f.root_, at, clock);
  EXPECT_TRUE(due) << due.error().full_text();
  std::vector<std::pair<std::string, agenda::UtcTime>> out;
  if (due)
    for (const auto& item : *due) out.emplace_back(item.id, item.next_fire_at->value);
  return out;
}

TEST_F(ScheduleEditKeepsDueFiring, AnEditThatLeavesTheTimingAloneKeepsTheFiringWhereverItFalls) {
  ScheduleFixture f;
  add_organizer(f);
  async::ManualClock clock(kFire - 1h);
  core(*f.h_.api()).edit_clock = &clock;
  const agenda::UtcTime pass = kFire + 20s;  // the pass's phase is the second the server started
  int n = 0;
  for (const auto& road : edit_roads()) {
    for (Kind kind : {Kind::OneShot, Kind::Daily}) {
      for (Timing timing : {Timing::Before, Timing::InTheGap, Timing::AfterThePass}) {
        const std::string id = "agenda-" + std::to_string(++n);
        const std::string label = road.name + (kind == Kind::OneShot ? " / one-shot" : " / daily") +
                                  (timing == Timing::Before     ? " / before"
                                   : timing == Timing::InTheGap ? " / in the gap"
                                                                : " / after the pass");
        SCOPED_TRACE(label);
        auto store = agenda::agenda_store_at(f.root_, clock);
        ASSERT_TRUE(agenda::insert_agenda_item(store, item_of(kind, id)));
        // After the pass: the firing was claimed and recorded on the item two seconds after its time.
        std::optional<agenda::UtcTime> want = kFire;
        if (timing == Timing::AfterThePass) {
          ASSERT_TRUE(agenda::start_schedule_occurrence(store, id, kFire + 2s));
          want = kind == Kind::Daily ? std::optional(kFire + 24h) : std::nullopt;
        }
        clock.set_wall(timing == Timing::Before ? kFire - 30s : kFire + 5s);
        ASSERT_TRUE(road.edit(f, clock, id));

        const agenda::AgendaItem after = f.item(id);
        EXPECT_EQ(after.status, agenda::AgendaStatus::Active);
        EXPECT_EQ(after.next_fire_at ? std::optional(after.next_fire_at->value) : std::nullopt, want)
            << "nextFireAt " << (after.next_fire_at ? format_rfc3339_z(after.next_fire_at->value) : "null");
        // The next pass fires it for its own time, or not again when it already fired.
        clock.set_wall(pass);
        std::vector<std::pair<std::string, agenda::UtcTime>> expected;
        if (timing != Timing::AfterThePass) expected.emplace_back(id, kFire);
        EXPECT_EQ(picked(f, pass, clock), expected);
        // Out of the way of the next case's pass.
        ASSERT_TRUE(agenda::delete_agenda_item(store, id));
      }
    }
  }
}

// As a user meets it: a one-shot's title fixed five seconds after its start, on the real server with the
// loopback model and the runner's own pass with the server's executor: the item fires once, for its start.
TEST_F(ScheduleEditKeepsDueFiring, ATypoFixedJustAfterTheStartStillFiresOnce) {
  employee_test::EmployeeServer s(root());
  (void)s.script_leases(LeaseAcquisition::Acquired);
  async::ManualClock clock(kFire + 5s);
  core(*s.api_).edit_clock = &clock;
  const std::string organizer = s.employee("写手");
  agenda::AgendaItem item = item_of(Kind::OneShot, "agenda-typo");
  item.organizer_employee_id = organizer;
  item.participants[0].employee_id = organizer;
  const auto store = agenda::agenda_store_at(s.user_root(), clock);
  ASSERT_TRUE(agenda::insert_agenda_item(store, item));
  auto request = net::HttpRequest::patch(s.server_->url("/api/v1/schedules/agenda-typo"));
  request.json(nlohmann::json{{"title", "日报（改）"}}.dump());
  auto patched_answer = s.server_->send(std::move(request));
  ASSERT_EQ(patched_answer.head.status, 200) << patched_answer.body;

  tarvo::test::GatewayScript script;
  script.events = employee_test::answer_events("今天的日报写好了。");
  script.streamed_only = true;
  s.cloud_->queue_gateway_script(script);
  clock.set_wall(kFire + 20s);
  agenda::AgendaRunner runner(core(*s.api_).user_storage, start_scheduled_agenda_run(s.api_), clock);
  auto one_pass = [&] {
    return s.server_->run([](agenda::AgendaRunner* r) -> async::Task<bool> {
      co_await r->run_pass();
      co_return true;
    }(&runner));
  };
  ASSERT_TRUE(one_pass());
  std::vector<agenda::Occurrence> lines;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto got = agenda::load_agenda_occurrences(store, "agenda-typo");
    if (got) lines = *got;
    return !lines.empty() && lines.front().status != agenda::OccurrenceStatus::Running;
  })) << "the firing never ended ("
      << lines.size() << " occurrences)";
  ASSERT_EQ(lines.size(), 1u) << "one firing";
  EXPECT_EQ(lines.front().status, agenda::OccurrenceStatus::Succeeded);
  EXPECT_EQ(lines.front().planned_fire_at.value, kFire);
  auto after = agenda::load_agenda_item(store, "agenda-typo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->title, "日报（改）");
  EXPECT_EQ(after->occurrence_count, 1u);
  EXPECT_EQ(after->status, agenda::AgendaStatus::Completed);
  ASSERT_TRUE(one_pass());
  EXPECT_EQ(agenda::load_agenda_occurrences(store, "agenda-typo")->size(), 1u)
      << "a second pass fired it again";
}

// What does change the timing still reschedules from the edit's instant, or holds the item back.
TEST_F(ScheduleEditKeepsDueFiring, AnEditOfTheTimingStillReschedules) {
  ScheduleFixture f;
  async::ManualClock clock(kFire + 5s);
  core(*f.h_.api()).edit_clock = &clock;
  struct Case {
    std::string name;
    Kind kind;
    nlohmann::json body;
    std::optional<agenda::UtcTime> next;
    agenda::AgendaStatus status;
  };
  const std::vector<Case> cases = {
      {"a later start",
       Kind::OneShot,
       {{"startAt", "2026-03-02T10:00:00Z"}},
       instant("2026-03-02T10:00:00Z"),
       agenda::AgendaStatus::Active},
      {"a start that just passed fires now",
       Kind::OneShot,
       {{"startAt", "2026-03-02T08:59:30Z"}},
       kFire + 5s,
       agenda::AgendaStatus::Active},
      // Every other day from the day before: the due 09:00 is no firing of the edited item any more.
      {"a new interval",
       Kind::Daily,
       {{"startAt", "2026-03-01T09:00:00Z"},
        {"rule", {{"freq", "daily"}, {"interval", 2}, {"endCondition", {{"kind", "never"}}}}}},
       kFire + 24h,
       agenda::AgendaStatus::Active},
      {"paused", Kind::Daily, {{"status", "paused"}}, kFire + 24h, agenda::AgendaStatus::Paused},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "agenda-t" + std::to_string(++n);
    ASSERT_TRUE(agenda::insert_agenda_item(agenda::agenda_store_at(f.root_, clock), item_of(c.kind, id)));
    ASSERT_TRUE(patched(f, "/api/v1/schedules/" + id, c.body));
    const agenda::AgendaItem after = f.item(id);
    EXPECT_EQ(after.next_fire_at ? std::optional(after.next_fire_at->value) : std::nullopt, c.next);
    EXPECT_EQ(after.status, c.status);
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
