// An edit in the seconds between a fire time and the minute pass keeps that firing whenever the edited item
// still fires at that instant, whatever changed in its text: a longer count, a later end, a count where
// there was none, another day skipped or unskipped, daily made weekly on the same weekday. An edit that
// takes the instant away (skips it, ends before it, moves the weekday) drops it. Each edit goes through
// each road that makes it: the schedule routes, the organizer's agenda tools and another device's copy
// applied by cloud sync; the pass after the edit must pick exactly the firing the user asked for.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "schedule_fixture.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "storage/file_store/file_store.h"

namespace tarvo::web_api::runs_test {
namespace {

using namespace std::chrono_literals;
namespace tools_agenda = runtime::tools::builtin::agenda;
using agenda::EndCondition;
using agenda::RecurrenceFreq;
using agenda::RecurrenceRule;

class EditKeepsDueInstant : public tarvo::testing::FreshHomeTest {};

enum class Road { Patch, Organizer, CloudSync };
const char* road_name(Road r) {
  return r == Road::Patch ? "PATCH" : r == Road::Organizer ? "organizer tool" : "cloud-sync apply";
}

// What an edit does to the stored item: a new rule, a date skipped, a date unskipped.
struct Edit {
  std::optional<RecurrenceRule> rule;
  std::optional<std::chrono::hours> skip;    // offset from the due fire time
  std::optional<std::chrono::hours> unskip;  // offset from the due fire time
};

struct Case {
  std::string name;
  RecurrenceRule stored_rule;
  std::chrono::hours start_before;  // the item's start, before the due fire time
  std::optional<std::chrono::hours> stored_skip;
  std::uint32_t occurrences;  // firings the item has had before the due one
  Edit edit;
  bool keeps;                                  // the due firing stays
  std::optional<std::chrono::hours> next_gap;  // else the next fire time after the due one, or none
};

RecurrenceRule rule(RecurrenceFreq freq, EndCondition end = EndCondition::never()) {
  return RecurrenceRule{freq, 1, end, {}, {}};
}

std::vector<Case> cases(agenda::UtcTime fire) {
  const auto daily = RecurrenceFreq::Daily;
  const auto weekly = RecurrenceFreq::Weekly;
  return {
      // Kept: the edited item still fires at the due instant.
      {"title only", rule(daily), 48h, {}, 2, {}, true, {}},
      {"count 2 to 5",
       rule(daily, EndCondition::count(2)),
       24h,
       {},
       1,
       {rule(daily, EndCondition::count(5)), {}, {}},
       true,
       {}},
      {"until made 7 days later",
       rule(daily, EndCondition::until(fire + 24h)),
       48h,
       {},
       2,
       {rule(daily, EndCondition::until(fire + 24h * 7)), {}, {}},
       true,
       {}},
      {"never made count 9",
       rule(daily),
       48h,
       {},
       2,
       {rule(daily, EndCondition::count(9)), {}, {}},
       true,
       {}},
      {"tomorrow skipped", rule(daily), 48h, {}, 2, {{}, 24h, {}}, true, {}},
      {"tomorrow unskipped", rule(daily), 48h, 24h, 2, {{}, {}, 24h}, true, {}},
      {"daily made weekly on the same weekday",
       rule(daily),
       24h * 7,
       {},
       7,
       {rule(weekly), {}, {}},
       true,
       {}},
      {"weekly made daily", rule(weekly), 24h * 7, {}, 1, {rule(daily), {}, {}}, true, {}},
      // Dropped: the edit takes the due instant away.
      {"the due firing skipped", rule(daily), 48h, {}, 2, {{}, 0h, {}}, false, 24h},
      {"until before it",
       rule(daily),
       48h,
       {},
       2,
       {rule(daily, EndCondition::until(fire - 1h)), {}, {}},
       false,
       {}},
      {"count 2 to 1 after one firing",
       rule(daily, EndCondition::count(2)),
       24h,
       {},
       1,
       {rule(daily, EndCondition::count(1)), {}, {}},
       false,
       {}},
      {"daily made weekly on another weekday",
       rule(daily),
       24h * 6,
       {},
       6,
       {rule(weekly), {}, {}},
       false,
       24h},
  };
}

// The roads that can make an edit: the organizer's tools change a rule and skip a date, never unskip.
bool road_makes(Road road, const Edit& edit) { return !(road == Road::Organizer && edit.unskip); }

struct Harness {
  explicit Harness(agenda::UtcTime now) : clock(now) { core(*f.h_.api()).edit_clock = &clock; }

  ::testing::AssertionResult post(const std::string& path, const nlohmann::json& body) {
    auto request = net::HttpRequest::post(f.h_.server().url(path));
    request.json(body.dump());
    auto r = f.h_.server().send(std::move(request));
    if (r.head.status != 200)
      return ::testing::AssertionFailure() << path << ": " << r.head.status << " " << r.body;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult patch(const std::string& id, const nlohmann::json& body) {
    int status = 0;
    auto answer = f.patch("/api/v1/schedules/" + id, body.dump(), &status);
    if (status != 200) return ::testing::AssertionFailure() << "PATCH " << status << ": " << answer.dump();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult tool(tools_agenda::AgendaToolBody body, const nlohmann::json& input) {
    tools_agenda::AgendaToolBinding binding{
        "emp-1", std::make_shared<const agenda::AgendaStore>(agenda::agenda_store_at(f.root_, clock))};
    runtime::tools::ToolExecutionContext context;
    auto done = body(binding, input, context);
    if (!done) return ::testing::AssertionFailure() << runtime::tools::tool_error_text(done.error());
    return ::testing::AssertionSuccess();
  }
  // Another device's copy of the item, as the cloud hands it over.
  ::testing::AssertionResult synced(const agenda::AgendaItem& copy) {
    server::cloud_sync::RemoteItem item;
    item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
    item.category = "schedule";
    item.logical_key = copy.id;
    item.revision = "r2";
    item.content_sha256 = std::string(64, 'c');
    auto applied = server::cloud_sync::apply_remote_item(files, {f.h_.home(), f.root_}, item,
                                                         agenda::agenda_item_file_text(copy));
    if (!applied) return ::testing::AssertionFailure() << applied.error().full_text();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult edit(Road road, const std::string& id, const Edit& e, agenda::UtcTime fire) {
    const auto at = [](agenda::UtcTime t) { return format_rfc3339_z(t); };
    if (road == Road::CloudSync) {
      agenda::AgendaItem copy = f.item(id);
      copy.title = "日报（另一台设备改）";
      if (e.rule) copy.rule = e.rule;
      if (e.skip) copy.skip_dates.emplace_back(fire + *e.skip);
      if (e.unskip) std::erase(copy.skip_dates, agenda::AgendaTime(fire + *e.unskip));
      copy.updated_at = clock.wall_now();
      return synced(copy);
    }
    const nlohmann::json rule = e.rule ? nlohmann::json::parse(agenda::agenda_item_file_text([&] {
      agenda::AgendaItem shown = f.item(id);
      shown.rule = e.rule;
      return shown;
    }()))["rule"]
                                       : nlohmann::json();
    if (road == Road::Patch) {
      if (e.skip) return post("/api/v1/schedules/" + id + "/occurrences/skip", {{"at", at(fire + *e.skip)}});
      if (e.unskip)
        return post("/api/v1/schedules/" + id + "/occurrences/unskip", {{"at", at(fire + *e.unskip)}});
      nlohmann::json body{{"title", "日报（改）"}};
      if (e.rule) body["rule"] = rule;
      return patch(id, body);
    }
    if (e.skip) return tool(&tools_agenda::skip_occurrence, {{"id", id}, {"at", at(fire + *e.skip)}});
    nlohmann::json input{{"id", id}, {"title", "日报（组织者改）"}};
    if (e.rule) input["rule"] = rule;
    return tool(&tools_agenda::update_agenda_item, input);
  }

  // The ids and planned instants the runner's pass at `at` picks.
  std::vector<std::pair<std::string, agenda::UtcTime>> picked(agenda::UtcTime at) {
    auto due = agenda::collect_due_agenda_items(f.root_, at, clock);
    EXPECT_TRUE(due) << due.error().full_text();
    std::vector<std::pair<std::string, agenda::UtcTime>> out;
    if (due)
      for (const auto& item : *due) out.emplace_back(item.id, item.next_fire_at->value);
    std::sort(out.begin(), out.end());
    return out;
  }

  ScheduleFixture f;
  async::ManualClock clock;
  storage::file_store::FileStore files{f.h_.home() / "sync-store"};
};

agenda::AgendaItem item_of(const Case& c, const std::string& id, agenda::UtcTime fire) {
  agenda::AgendaItem item;
  item.id = id;
  item.title = "日报";
  item.prompt = "写日报";
  item.organizer_employee_id = "emp-1";
  item.participants.push_back(agenda::Participant{"emp-1", fire - 24h * 30});
  item.timezone = "Asia/Shanghai";
  item.start_at = fire - c.start_before;
  item.rule = c.stored_rule;
  if (c.stored_skip) item.skip_dates.emplace_back(fire + *c.stored_skip);
  item.occurrence_count = c.occurrences;
  item.next_fire_at = agenda::AgendaTime(fire);
  item.created_at = fire - 24h * 30;
  item.updated_at = fire - 24h * 30;
  return item;
}

std::string shown(const std::optional<agenda::AgendaTime>& t) {
  return t ? format_rfc3339_z(t->value) : "null";
}

TEST_F(EditKeepsDueInstant, EveryEditRoadKeepsTheDueFiringExactlyWhenTheEditedItemStillFiresThere) {
  // Cloud sync reads the system clock: the due fire time is five seconds before the real instant.
  const agenda::UtcTime fire =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 5s;
  Harness h(fire + 5s);
  int n = 0;
  for (Road road : {Road::Patch, Road::Organizer, Road::CloudSync}) {
    for (const Case& c : cases(fire)) {
      if (!road_makes(road, c.edit)) continue;
      SCOPED_TRACE(std::string(road_name(road)) + " / " + c.name);
      const std::string id = "agenda-" + std::to_string(++n);
      const std::string twin = id + "-twin";
      ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), item_of(c, id, fire)));
      ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), item_of(c, twin, fire)));
      h.clock.set_wall(fire + 5s);
      ASSERT_TRUE(h.edit(road, id, c.edit, fire));

      const agenda::AgendaItem after = h.f.item(id);
      std::optional<agenda::AgendaTime> want;
      if (c.keeps)
        want = agenda::AgendaTime(fire);
      else if (c.next_gap)
        want = agenda::AgendaTime(fire + *c.next_gap);
      EXPECT_EQ(shown(after.next_fire_at), shown(want));
      // The pass after the gap fires the untouched twin, and the edited item only when it kept its firing.
      h.clock.set_wall(fire + 20s);
      std::vector<std::pair<std::string, agenda::UtcTime>> expected;
      if (c.keeps) expected.emplace_back(id, fire);
      expected.emplace_back(twin, fire);
      EXPECT_EQ(h.picked(fire + 20s), expected);
      ASSERT_TRUE(agenda::delete_agenda_item(h.f.store(), id));
      ASSERT_TRUE(agenda::delete_agenda_item(h.f.store(), twin));
    }
  }
}

// Before the fire time nothing is due yet: every edit answers the next fire time of the edited item, the
// same rule the gap follows without anything to keep.
TEST_F(EditKeepsDueInstant, AnEditBeforeTheFireTimeAnswersTheEditedItemsOwnNextFiring) {
  const agenda::UtcTime fire =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
  Harness h(fire - 30s);
  int n = 0;
  for (const Case& c : cases(fire)) {
    SCOPED_TRACE(c.name);
    const std::string id = "agenda-b" + std::to_string(++n);
    ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), item_of(c, id, fire)));
    ASSERT_TRUE(h.edit(Road::Patch, id, c.edit, fire));
    std::optional<agenda::AgendaTime> want;
    if (c.keeps)
      want = agenda::AgendaTime(fire);
    else if (c.next_gap)
      want = agenda::AgendaTime(fire + *c.next_gap);
    EXPECT_EQ(shown(h.f.item(id).next_fire_at), shown(want));
  }
}

// ---- undo sequences ----

// A sequence of edits in the gap that ends where it began keeps the due firing, once, whatever each step
// did to the next fire time on the way: every step is judged against the instant that was due before the
// first one. Each field goes through every road that can make its steps (a step a road cannot make goes
// through the schedule routes), beside an untouched twin that fires in any case.
class UndoKeepsDueFiring : public tarvo::testing::FreshHomeTest {};

enum class Op { Skip, Unskip, Rule, StartAt, Status, Cancel, Restore };

struct Step {
  Op op;
  std::optional<RecurrenceRule> rule{};
  std::chrono::seconds offset{0};  // skip/unskip: from the due instant; startAt: from the item's start
  agenda::AgendaStatus status = agenda::AgendaStatus::Active;
};

struct UndoCase {
  std::string name;
  std::optional<RecurrenceRule> stored_rule;  // none: a one-shot item due at its start
  std::chrono::hours start_before;
  std::uint32_t occurrences;
  std::vector<Step> steps;
};

std::vector<UndoCase> undo_cases(agenda::UtcTime fire) {
  const auto daily = RecurrenceFreq::Daily;
  const auto paused = agenda::AgendaStatus::Paused;
  const auto active = agenda::AgendaStatus::Active;
  const auto until_later = rule(daily, EndCondition::until(fire + 24h * 7));
  return {
      {"skip the due instant and unskip it", rule(daily), 48h, 2, {{Op::Skip}, {Op::Unskip}}},
      {"count 1 to 0 and back",
       rule(daily, EndCondition::count(1)),
       48h,
       0,
       {{Op::Rule, rule(daily, EndCondition::count(0))}, {Op::Rule, rule(daily, EndCondition::count(1))}}},
      {"startAt one hour later and back",
       rule(daily),
       48h,
       2,
       {{Op::StartAt, {}, 1h}, {Op::StartAt, {}, 0s}}},
      {"until before the due instant and back",
       until_later,
       48h,
       2,
       {{Op::Rule, rule(daily, EndCondition::until(fire - 1h))}, {Op::Rule, until_later}}},
      {"paused and resumed",
       rule(daily),
       48h,
       2,
       {{Op::Status, {}, 0s, paused}, {Op::Status, {}, 0s, active}}},
      {"cancelled and restored", rule(daily), 48h, 2, {{Op::Cancel}, {Op::Restore}}},
      {"a one-shot's start one hour later and back",
       std::nullopt,
       0h,
       0,
       {{Op::StartAt, {}, 1h}, {Op::StartAt, {}, 0s}}},
      {"several fields, undone in another order",
       rule(daily, EndCondition::count(3)),
       48h,
       2,
       {{Op::Skip},
        {Op::StartAt, {}, 1h},
        {Op::Status, {}, 0s, paused},
        {Op::Unskip},
        {Op::StartAt, {}, 0s},
        {Op::Status, {}, 0s, active}}},
  };
}

agenda::AgendaItem undo_item(const UndoCase& c, const std::string& id, agenda::UtcTime fire) {
  Case base{c.name,         c.stored_rule.value_or(rule(RecurrenceFreq::Daily)),
            c.start_before, {},
            c.occurrences,  {},
            true,           {}};
  agenda::AgendaItem item = item_of(base, id, fire);
  item.rule = c.stored_rule;
  return item;
}

// One step through one road; a step the road cannot make goes through the schedule routes.
::testing::AssertionResult undo_step(Harness& h, Road road, const std::string& id, const Step& step,
                                     agenda::UtcTime fire, agenda::UtcTime start) {
  const auto at = [](agenda::UtcTime t) { return format_rfc3339_z(t); };
  const auto rule_json = [&](const RecurrenceRule& r) {
    agenda::AgendaItem shown = h.f.item(id);
    shown.rule = r;
    return nlohmann::json::parse(agenda::agenda_item_file_text(shown))["rule"];
  };
  if (road == Road::CloudSync) {
    agenda::AgendaItem copy = h.f.item(id);
    switch (step.op) {
      case Op::Skip:
        copy.skip_dates.emplace_back(fire + step.offset);
        break;
      case Op::Unskip:
        std::erase(copy.skip_dates, agenda::AgendaTime(fire + step.offset));
        break;
      case Op::Rule:
        copy.rule = step.rule;
        break;
      case Op::StartAt:
        copy.start_at = start + step.offset;
        break;
      case Op::Status:
        copy.status = step.status;
        break;
      case Op::Cancel:
        copy.status = agenda::AgendaStatus::Cancelled;
        break;
      case Op::Restore:
        copy.status = agenda::AgendaStatus::Active;
        break;
    }
    copy.updated_at = std::chrono::system_clock::now();
    return h.synced(copy);
  }
  const std::string path = "/api/v1/schedules/" + id;
  if (road == Road::Organizer) {
    switch (step.op) {
      case Op::Skip:
        return h.tool(&tools_agenda::skip_occurrence, {{"id", id}, {"at", at(fire + step.offset)}});
      case Op::Rule:
        return h.tool(&tools_agenda::update_agenda_item, {{"id", id}, {"rule", rule_json(*step.rule)}});
      case Op::Status:
        return h.tool(&tools_agenda::update_agenda_item,
                      {{"id", id}, {"status", std::string(agenda::agenda_status_name(step.status))}});
      case Op::Cancel:
        return h.tool(&tools_agenda::cancel_agenda_item, {{"id", id}});
      default:
        break;  // the organizer's tools cannot unskip, move the start or restore
    }
  }
  switch (step.op) {
    case Op::Skip:
      return h.post(path + "/occurrences/skip", {{"at", at(fire + step.offset)}});
    case Op::Unskip:
      return h.post(path + "/occurrences/unskip", {{"at", at(fire + step.offset)}});
    case Op::Rule:
      return h.patch(id, {{"rule", rule_json(*step.rule)}});
    case Op::StartAt:
      return h.patch(id, {{"startAt", at(start + step.offset)}});
    case Op::Status:
      return h.patch(id, {{"status", std::string(agenda::agenda_status_name(step.status))}});
    case Op::Cancel:
      return h.post(path + "/cancel", nlohmann::json::object());
    case Op::Restore:
      return h.post(path + "/restore", nlohmann::json::object());
  }
  return ::testing::AssertionFailure() << "no such step";
}

TEST_F(UndoKeepsDueFiring, EveryFieldAndRoadEndingWhereItBeganFiresOnceLikeItsUntouchedTwin) {
  const agenda::UtcTime fire =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 5s;
  Harness h(fire + 5s);
  int n = 0;
  for (Road road : {Road::Patch, Road::Organizer, Road::CloudSync}) {
    for (const UndoCase& c : undo_cases(fire)) {
      SCOPED_TRACE(std::string(road_name(road)) + " / " + c.name);
      const std::string id = "undo-" + std::to_string(++n);
      const std::string twin = id + "-twin";
      const agenda::AgendaItem stored = undo_item(c, id, fire);
      ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), stored));
      ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), undo_item(c, twin, fire)));
      h.clock.set_wall(fire + 5s);
      for (const Step& step : c.steps) ASSERT_TRUE(undo_step(h, road, id, step, fire, stored.start_at));

      const agenda::AgendaItem after = h.f.item(id);
      EXPECT_EQ(shown(after.next_fire_at), shown(agenda::AgendaTime(fire)));
      EXPECT_EQ(agenda::agenda_status_name(after.status), "active");
      EXPECT_EQ(after.occurrence_count, c.occurrences);
      // The pass fires both, once: after the firing is recorded neither is due again.
      h.clock.set_wall(fire + 20s);
      const std::vector<std::pair<std::string, agenda::UtcTime>> both{{id, fire}, {twin, fire}};
      ASSERT_EQ(h.picked(fire + 20s), both);
      for (const auto& name : {id, twin})
        ASSERT_TRUE(agenda::start_schedule_occurrence(h.f.store(), name, fire + 20s));
      EXPECT_TRUE(h.picked(fire + 21s).empty());
      EXPECT_EQ(shown(h.f.item(id).next_fire_at), shown(h.f.item(twin).next_fire_at));
      ASSERT_TRUE(agenda::delete_agenda_item(h.f.store(), id));
      ASSERT_TRUE(agenda::delete_agenda_item(h.f.store(), twin));
    }
  }
}

// The due instant is kept only until the pass has looked past it: an unskip after the pass that saw the
// item skipped gives the next day, as the user asked then.
TEST_F(UndoKeepsDueFiring, AnUndoAfterThePassSawTheEditIsJudgedFromThen) {
  const agenda::UtcTime fire =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 5s;
  Harness h(fire + 5s);
  const UndoCase c = undo_cases(fire).front();
  const agenda::AgendaItem stored = undo_item(c, "late-undo", fire);
  ASSERT_TRUE(agenda::insert_agenda_item(h.f.store(), stored));
  ASSERT_TRUE(undo_step(h, Road::Patch, "late-undo", {Op::Skip}, fire, stored.start_at));
  h.clock.set_wall(fire + 10s);
  EXPECT_TRUE(h.picked(fire + 10s).empty());
  h.clock.set_wall(fire + 15s);
  ASSERT_TRUE(undo_step(h, Road::Patch, "late-undo", {Op::Unskip}, fire, stored.start_at));
  EXPECT_EQ(shown(h.f.item("late-undo").next_fire_at), shown(agenda::AgendaTime(fire + 24h)));
  EXPECT_TRUE(h.picked(fire + 20s).empty());
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
