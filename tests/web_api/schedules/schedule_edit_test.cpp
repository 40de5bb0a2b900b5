// Creating and changing schedules through the routes: the order of the refusals, the new item's fields,
// the merge's keep/clear/set members, rescheduling with its 60-second rule, the DingTalk check, the workspace
// folder checked when stored and when fired, and the bounds of the other inputs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "runtime/employee/store.h"
#include "schedule_fixture.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/path_confinement.h"
#include "support/test_home.h"

namespace tarvo::web_api::runs_test {
namespace {

// Writes an instant as the RFC 3339 text that request bodies carry in startAt, so a case can be
// placed relative to the current time.
std::string at(std::chrono::system_clock::time_point t) { return format_rfc3339_z(t); }

// Reads a time back out of an answer. The parse result is dereferenced unchecked and a JSON null
// has no string to give, so callers rule out null first, as the nextFireAt check in the merge test
// does.
agenda::UtcTime instant(const nlohmann::json& text) { return *parse_rfc3339(text.get<std::string>()); }

// An employee record of the signed-in user, to organize schedules.
void add_employee(ScheduleFixture& f, const std::string& id) {
  // The create route looks the organizer up among the stored employees and refuses an unknown one,
  // so a test that posts a schedule has to write this record first. A failed assertion here
  // returns from the helper only; the calling test runs on.
  runtime::employee::EmployeeRecord record;
  record.id = id;
  record.name = "写手";
  ASSERT_TRUE(runtime::employee::write_employee_record(f.root_ / "employees", record));
}

// The three refusals share status 422, so the error text alone tells how far a body got. A blank
// title and an unknown timezone are reported although nobody is signed in; only the third body,
// which has neither fault, gets as far as the sign-in refusal.
TEST_F(ScheduleRoutes, SignedOutTheBodyIsCheckedBeforeTheSignIn) {
  RunsHarness h(HarnessOptions{.runtime_ready = false, .signed_in = false});
  const std::string start = at(std::chrono::system_clock::now() + 1h);
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"title", "  "}, {"prompt", "p"}, {"organizerEmployeeId", "emp-1"}, {"startAt", start}}, "title is required"},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerEmployeeId", "emp-1"}, {"startAt", start}, {"timezone", "Mars/Olympus"}},
       "timezone must be a valid IANA timezone"},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerEmployeeId", "emp-1"}, {"startAt", start}}, "未登录"},
  };
  for (const auto& c : cases) {
    auto r = h.post_json("/api/v1/schedules", c.body.dump());
    EXPECT_EQ(r.head.status, 422) << c.body.dump();
    EXPECT_EQ(nlohmann::json::parse(r.body).at("error"), c.error) << c.body.dump();
  }
}

// Posts good and bad bodies to one store. A stored item must come back complete and be readable
// under its new id, and a refused one must leave no trace in the final count.
TEST_F(ScheduleRoutes, PostBuildsACompleteItemOrRefusesWithoutStoring) {
  ScheduleFixture f;
  add_employee(f, "emp-1");
  // One reading of the clock serves the whole table. The hour on either side is far wider than the
  // time the posts take, so a future start is still ahead when its case runs.
  const auto now = std::chrono::system_clock::now();
  const std::string future = at(now + 1h);
  const std::string past = at(now - 1h);
  struct Case {
    nlohmann::json body;
    std::string error;  // empty: stored
    std::string timezone;
    // Whether the first firing is planned at the start. A one-shot whose start is an hour gone is
    // still stored as active, but with a null nextFireAt.
    bool next_is_start;
  };
  // The stored cases show that organizerPersonaId is accepted in place of organizerEmployeeId, and
  // that a missing or blank timezone becomes Asia/Shanghai. Among the refusals, the body with both
  // title and prompt blank pins the order: the title is reported first. The weekly rule is refused
  // for its non-empty byDay, and delivery because this fixture has no DingTalk configuration
  // written.
  const std::vector<Case> cases = {
      {{{"title", " 日报 "}, {"prompt", "写"}, {"organizerEmployeeId", "emp-1"}, {"startAt", future}}, "", "Asia/Shanghai", true},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerPersonaId", "emp-1"}, {"startAt", future}, {"timezone", "  "}},
       "", "Asia/Shanghai", true},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerEmployeeId", "emp-1"}, {"startAt", past}, {"timezone", "Europe/Paris"}},
       "", "Europe/Paris", false},
      {{{"title", " "}, {"prompt", " "}, {"organizerEmployeeId", "emp-1"}, {"startAt", future}}, "title is required", "", false},
      {{{"title", "t"}, {"prompt", "\n"}, {"organizerEmployeeId", "emp-1"}, {"startAt", future}}, "prompt is required", "", false},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerEmployeeId", " "}, {"startAt", future}},
       "organizer_employee_id is required", "", false},
      {{{"title", "t"},
        {"prompt", "p"},
        {"organizerEmployeeId", "emp-1"},
        {"startAt", future},
        {"rule", {{"freq", "weekly"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}, {"byDay", {"mon"}}, {"byMonthDay", nlohmann::json::array()}}}},
       "phase1 constraint: rule.by_day / by_month_day must be empty", "", false},
      {{{"title", "t"}, {"prompt", "p"}, {"organizerEmployeeId", "emp-1"}, {"startAt", future}, {"dingtalkDeliveryEnabled", true}},
       "钉钉频道尚未绑定，请先前往 IM 频道绑定", "", false},
  };
  // Counts the accepted bodies, so the comparison after the loop also catches a refused post that
  // stored an item anyway.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    auto r = f.h_.post_json("/api/v1/schedules", c.body.dump());
    auto body = nlohmann::json::parse(r.body);
    if (!c.error.empty()) {
      EXPECT_EQ(r.head.status, 422) << c.body.dump();
      EXPECT_EQ(body.at("error"), c.error) << c.body.dump();
    } else {
      ++stored;
      ASSERT_EQ(r.head.status, 200) << c.body.dump() << " " << r.body;
      // The exact number of members in the answer. Adding or dropping one in the route's answer
      // means changing this number too.
      EXPECT_EQ(body.size(), 17u);
      const std::string id = body.at("id");
      // The prefix "agenda-" takes 7 characters, which leaves 36 for the generated part.
      EXPECT_EQ(id.size(), 43u);
      EXPECT_EQ(id.rfind("agenda-", 0), 0u);
      EXPECT_EQ(body.at("status"), "active");
      EXPECT_EQ(body.at("timezone"), c.timezone);
      EXPECT_EQ(body.at("occurrenceCount"), 0);
      EXPECT_TRUE(body.at("workspacePath").is_null());
      EXPECT_EQ(body.at("dingtalkDeliveryEnabled"), false);
      ASSERT_EQ(body.at("participants").size(), 1u);
      EXPECT_EQ(body.at("participants")[0].at("employeeId"), "emp-1");
      // The organizer becomes the sole participant, joined at the very instant the item was
      // created, so both texts must be equal and not merely close.
      EXPECT_EQ(body.at("participants")[0].at("joinedAt"), body.at("createdAt"));
      if (c.next_is_start)
        EXPECT_EQ(body.at("nextFireAt"), body.at("startAt"));
      else
        EXPECT_TRUE(body.at("nextFireAt").is_null());
      EXPECT_EQ(f.item(id).title, body.at("title").get<std::string>());
    }
  }
  // Reads the store directly instead of the list route, so the count doesn't depend on that
  // route's filter.
  auto listed = agenda::load_all_agenda_items(f.store());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), stored);
}

// Each case patches one stored item and checks either the refusal with the item unchanged, or the
// new status, count and next firing. Cases that give a start but no status exercise the
// rescheduling; the others show what a change leaves alone.
TEST_F(ScheduleRoutes, PatchMergesAndReschedules) {
  const auto now = std::chrono::system_clock::now();
  // A one-shot that has run: with a start in the past schedule_item leaves next_fire_at empty, and
  // the count of 1 is what sets it apart from the completed item below.
  agenda::AgendaItem fired = schedule_item("agenda-x", -1h);
  fired.occurrence_count = 1;
  fired.status = agenda::AgendaStatus::Completed;
  // Completed with a count of 0 and a start still ahead, so even an empty change makes it active
  // again with its next firing at the start.
  agenda::AgendaItem never_fired_done = schedule_item("agenda-x", 1h);
  never_fired_done.status = agenda::AgendaStatus::Completed;
  agenda::AgendaItem with_workspace = schedule_item("agenda-x", 1h);
  with_workspace.workspace_path = "/tmp/w";
  agenda::AgendaItem daily_skips = schedule_item("agenda-x", 1h);
  daily_skips.rule = agenda::RecurrenceRule{};
  // A skip date is valid only beside a rule. 25 hours ahead is one day after the start, and
  // clearing the rule would leave this date without one, which is the refusal the case expects.
  daily_skips.skip_dates.push_back(agenda::AgendaTime(now + 25h));
  struct Case {
    std::string name;
    agenda::AgendaItem stored;
    nlohmann::json body;
    std::string error;           // empty: written
    std::string status;          // the answer's
    std::string next;            // "start", "now", "null" or "kept"
    std::uint32_t count = 0;
  };
  // The limit for a late start is 60 seconds. 30 s in the past is within it, so the item stays
  // active and fires now; 90 s is beyond it, so the item completes with no next firing. A new
  // start for the fired one-shot also resets its count from 1 to 0, but when the body names a
  // status as well, the count stays 1 and nextFireAt stays null. The 30 s case comes first because
  // the time used since the clock was read counts against its remaining 30 s.
  const std::vector<Case> cases = {
      {"30 s in the past fires now", schedule_item("agenda-x", 1h), {{"startAt", at(now - 30s)}}, "", "active", "now", 0},
      {"90 s in the past completes", schedule_item("agenda-x", 1h), {{"startAt", at(now - 90s)}}, "", "completed", "null", 0},
      {"a fired one-shot starts afresh", fired, {{"startAt", at(now + 2h)}}, "", "active", "start", 0},
      {"an empty change reactivates a completed item that never fired", never_fired_done, nlohmann::json::object(), "",
       "active", "start", 0},
      {"with a status nothing reschedules", fired, {{"startAt", at(now - 30s)}, {"status", "active"}}, "", "active", "null", 1},
      {"a null title keeps it", schedule_item("agenda-x", 1h), {{"title", nullptr}}, "", "active", "start", 0},
      {"an empty timezone", schedule_item("agenda-x", 1h), {{"timezone", ""}}, "timezone is required", "", "", 0},
      {"an unknown timezone", schedule_item("agenda-x", 1h), {{"timezone", "Mars/Olympus"}},
       "timezone must be a valid IANA timezone", "", "", 0},
      {"blank title and prompt", schedule_item("agenda-x", 1h), {{"title", " "}, {"prompt", " "}}, "title is required", "", "", 0},
      {"a rule cleared over skip dates", daily_skips, {{"rule", nullptr}},
       "phase1 constraint: skip_dates only valid when rule is Some", "", "", 0},
      {"delivery without a bound channel", schedule_item("agenda-x", 1h), {{"dingtalkDeliveryEnabled", true}},
       "钉钉频道尚未绑定，请先前往 IM 频道绑定", "", "", 0},
      {"an unknown status", schedule_item("agenda-x", 1h), {{"status", "done"}}, "unknown variant", "", "", 0},
  };
  for (const auto& c : cases) {
    // A new fixture for each case lets every item use the same id and keeps one case's change out
    // of the next.
    ScheduleFixture f;
    // The item as the store returned it on insertion, which is the form a later read is compared
    // with after a refusal.
    const auto before = f.insert(c.stored);
    // Together with the reading after the answer this brackets the request. A "now" firing has no
    // exact expected time, so it only has to fall between the two.
    const auto sent = std::chrono::system_clock::now();
    int status = 0;
    auto body = f.patch("/api/v1/schedules/agenda-x", c.body.dump(), &status);
    const auto answered = std::chrono::system_clock::now();
    if (!c.error.empty()) {
      EXPECT_EQ(status, 422) << c.name;
      // A refusal may be an object with an error member or plain text, which the fixture's patch
      // hands back as a JSON string. Both are reduced to one text here.
      const std::string text = body.is_object() ? body.value("error", std::string())
                               : body.is_string() ? body.get<std::string>() : std::string();
      // Looks for a part of the text, since a case such as "unknown variant" names only a piece of
      // the whole message.
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << body.dump();
      EXPECT_EQ(f.item("agenda-x"), before) << c.name << ": the item was written";
      continue;
    }
    ASSERT_EQ(status, 200) << c.name << ": " << body.dump();
    EXPECT_EQ(body.at("status"), c.status) << c.name;
    EXPECT_EQ(body.at("occurrenceCount"), c.count) << c.name;
    const auto& next = body.at("nextFireAt");
    if (c.next == "null") {
      EXPECT_TRUE(next.is_null()) << c.name;
    } else if (c.next == "start") {
      EXPECT_EQ(next, body.at("startAt")) << c.name;
    } else if (c.next == "now") {
      ASSERT_FALSE(next.is_null()) << c.name;
      EXPECT_GE(instant(next), sent) << c.name;
      EXPECT_LE(instant(next), answered) << c.name;
    }
    EXPECT_GE(instant(body.at("updatedAt")), sent) << c.name;
    // No accepted case sets a new title, so it must survive each of them, including the one that
    // sends null.
    EXPECT_EQ(body.at("title"), before.title) << c.name;
    // The answer and the stored item must carry the same change time, which shows that the answer
    // describes what was written.
    EXPECT_EQ(f.item("agenda-x").updated_at, agenda::AgendaTime(instant(body.at("updatedAt")))) << c.name;
  }
}

// A missing member keeps the stored value, null clears it and a value replaces it. For the
// workspace a blank text clears like null, and " /tmp " is trimmed before it is stored.
TEST_F(ScheduleRoutes, PatchKeepsClearsOrSetsTheThreeStateMembers) {
  struct Case {
    nlohmann::json body;
    nlohmann::json workspace;
    bool has_rule;
  };
  // The path that is set has to be a folder on the machine running the test, hence /tmp. The
  // stored "/tmp/w" is put in by insert and not through the route, and a change that doesn't
  // mention it leaves it as it is.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "/tmp/w", true},
      {{{"workspacePath", nullptr}}, nullptr, true},
      {{{"workspacePath", "  "}}, nullptr, true},
      {{{"workspacePath", " /tmp "}}, "/tmp", true},
      {{{"rule", nullptr}}, "/tmp/w", false},
  };
  for (const auto& c : cases) {
    ScheduleFixture f;
    auto item = schedule_item("agenda-x", 1h);
    item.workspace_path = "/tmp/w";
    item.rule = agenda::RecurrenceRule{};
    f.insert(item);
    int status = 0;
    auto body = f.patch("/api/v1/schedules/agenda-x", c.body.dump(), &status);
    ASSERT_EQ(status, 200) << c.body.dump() << " " << body.dump();
    EXPECT_EQ(body.at("workspacePath"), c.workspace) << c.body.dump();
    EXPECT_EQ(!body.at("rule").is_null(), c.has_rule) << c.body.dump();
  }
}

// Turning delivery on reads the user's stored DingTalk configuration at that moment. Each case
// writes a different one and expects either acceptance or the refusal for the first thing found
// wrong, with the item's flag unchanged.
TEST_F(ScheduleRoutes, DeliveryNeedsAnEnabledBindingWithPlainIds) {
  struct Case {
    std::string config;  // empty: none stored
    std::string error;   // empty: accepted
  };
  // Members without the outer braces, so a case can put its own enabled value in front. The user
  // id holds a dot, a hyphen and an underscore, which the accepted case at the end shows to be
  // allowed.
  const std::string bound = R"("registration":{"corpId":"ding01","userId":"u.1-x_"},"bot":{"robotCode":"rc1"})";
  // write_dingtalk_config lays these members over a complete record, so each case differs from a
  // working binding only in what it names. A robotCode or corpId with characters such as a space
  // or a quote is answered as if it were missing. The corpId case needs the j delimiter because
  // its text contains a bracket followed by a quote, which would end a plain raw string. Text that
  // is no JSON is written as it stands.
  const std::vector<Case> cases = {
      {"", "钉钉频道尚未绑定，请先前往 IM 频道绑定"},
      {R"({"enabled":false,)" + bound + "}", "钉钉频道已停用，请先前往 IM 频道启用"},
      // The stored record itself cannot hold a user without a corp, nor a blank user.
      {R"({"enabled":true,"registration":{"userId":"u"},"bot":{"robotCode":"r"}})",
       "registration.corp_id and registration.user_id must be stored together"},
      {R"({"enabled":true,"registration":{"corpId":"c","userId":"  "},"bot":{"robotCode":"r"}})",
       "Invalid DingTalk config: registration.user_id is required"},
      {R"({"enabled":true,"registration":{"corpId":"c","userId":"u.x"},"bot":{"robotCode":"r r"}})",
       "当前钉钉机器人缺少 robotCode，请前往 IM 频道重新绑定"},
      {R"({"enabled":true,"registration":{"corpId":"c","userId":"u"},"bot":{"robotCode":"r\"; rm -rf ~"}})",
       "当前钉钉机器人缺少 robotCode，请前往 IM 频道重新绑定"},
      {R"j({"enabled":true,"registration":{"corpId":"c $(x)","userId":"u"},"bot":{"robotCode":"r"}})j",
       "当前钉钉机器人缺少 corpId，请前往 IM 频道重新绑定"},
      {"{not json", "Failed to parse"},
      {R"({"enabled":true,)" + bound + "}", ""},
  };
  for (const auto& c : cases) {
    ScheduleFixture f;
    f.insert(schedule_item("agenda-x", 1h));
    // With an empty config no file is written, which is how the unbound user differs from one with
    // an unreadable file.
    if (!c.config.empty()) write_dingtalk_config(f.root_, c.config);
    int status = 0;
    auto body = f.patch("/api/v1/schedules/agenda-x", R"({"dingtalkDeliveryEnabled":true})", &status);
    if (c.error.empty()) {
      EXPECT_EQ(status, 200) << c.config << " " << body.dump();
      EXPECT_TRUE(f.item("agenda-x").dingtalk_delivery_enabled);
    } else {
      EXPECT_EQ(status, 422) << c.config;
      EXPECT_NE(body.value("error", std::string()).find(c.error), std::string::npos) << c.config << " " << body.dump();
      // The flag is read from the store and not from the answer, so a refusal that had already
      // written the change would show.
      EXPECT_FALSE(f.item("agenda-x").dingtalk_delivery_enabled) << c.config;
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test

namespace tarvo::web_api::runs_test {
namespace {

// Deleting has two steps in a fixed order: first the item, then the marker file named after its
// id. The answer tells whether an item was there, so a second delete of the same id succeeds with
// false.
TEST_F(ScheduleRoutes, DeleteRemovesTheItemThenItsLocalExecutionMarker) {
  ScheduleFixture f;
  // 137 characters in total. The store accepts this id, but the marker step refuses it.
  const std::string long_id = "agenda-" + std::string(130, 'x');
  f.insert(schedule_item("agenda-1", 1h));
  f.insert(schedule_item(long_id, 1h));
  // The marker's name is the SHA-256 of the id in hex, not the id itself. The test has to build
  // the same name as the route, or the check for its removal would look at the wrong file.
  const auto marker = f.root_ / "cloud-storage" / "local-execution" / "schedule" / (sha256_hex("agenda-1") + ".local");
  // Opening a file for writing creates the file but not its folders, so these come first.
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker) << "";
  struct Case {
    std::string id;
    int status;
    std::string body;  // the answer, or the error text
  };
  // The long id gets 422 both times. The first time its item is already gone when the marker step
  // refuses; the second time there is no item left, and the marker step still runs and refuses
  // again.
  const std::vector<Case> cases = {
      {"agenda-1", 200, "true"},
      {"agenda-1", 200, "false"},
      {long_id, 422, "云端记录 ID 不安全"},  // after the item was deleted
      {long_id, 422, "云端记录 ID 不安全"},
  };
  for (const auto& c : cases) {
    auto r = f.h_.del("/api/v1/schedules/" + c.id);
    EXPECT_EQ(r.head.status, c.status) << c.id.size() << " " << r.body;
    if (c.status == 200)
      EXPECT_EQ(r.body, c.body);
    else
      EXPECT_EQ(nlohmann::json::parse(r.body).at("error"), c.body);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Proves the order of the steps: the long id was answered with 422, yet its item is no longer
  // stored.
  EXPECT_FALSE(agenda::load_agenda_item(f.store(), long_id));
}

}  // namespace
}  // namespace tarvo::web_api::runs_test

namespace tarvo::web_api::runs_test {
namespace {

// An id that cannot name an item and an id that names none are both answered with 422 and the
// store's own message, whichever route they come through.
TEST_F(ScheduleRoutes, BadAndMissingIdsAreRefusedWithTheStoresTexts) {
  ScheduleFixture f;
  struct Case {
    std::string method;
    std::string path;
    std::string error;
  };
  // The dots travel percent-encoded and the expected text shows them decoded, so the id is checked
  // after decoding. The PATCH of agenda-none sends an empty change, which shows that even a change
  // with nothing in it needs an existing item.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/schedules/%2E%2E", "invalid agenda item id: .."},
      {"POST", "/api/v1/schedules/%2E%2E/restore", "invalid agenda item id: .."},
      {"POST", "/api/v1/schedules/%2E%2E/runs", "invalid agenda item id: .."},
      {"PATCH", "/api/v1/schedules/%2E%2E", "invalid agenda item id: .."},
      {"GET", "/api/v1/schedules/agenda-none", "agenda item not found: agenda-none"},
      {"PATCH", "/api/v1/schedules/agenda-none", "agenda item not found: agenda-none"},
      {"POST", "/api/v1/schedules/agenda-none/occurrences/unskip", "agenda item not found: agenda-none"},
  };
  for (const auto& c : cases) {
    int status = 0;
    nlohmann::json body;
    if (c.method == "GET") {
      auto r = f.h_.get(c.path);
      status = r.head.status;
      body = nlohmann::json::parse(r.body, nullptr, false);
    } else if (c.method == "PATCH") {
      body = f.patch(c.path, "{}", &status);
    } else {
      // The unskip route gets a well-formed time so that the id is the only thing left to refuse.
      // The restore and runs routes are posted with an empty body.
      const bool unskip = c.path.find("unskip") != std::string::npos;
      auto r = f.h_.post_json(c.path, unskip ? R"({"at":"2026-03-01T09:00:00+08:00"})" : "");
      status = r.head.status;
      body = nlohmann::json::parse(r.body, nullptr, false);
    }
    EXPECT_EQ(status, 422) << c.method << " " << c.path;
    // An answer that is no object is compared by its dump, which cannot equal the expected text
    // and so prints what came back.
    EXPECT_EQ(body.is_object() ? body.value("error", std::string()) : body.dump(), c.error) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test

namespace tarvo::web_api::runs_test {
namespace {

// A test's suite takes its name from the class, so each empty class gives its tests a suite of
// their own on top of the fresh home.
class ScheduleWorkspacePath : public tarvo::testing::FreshHomeTest {};
class ScheduleInputChecks : public tarvo::testing::FreshHomeTest {};

// One text for every reason a path is refused, on create as well as on change.
constexpr const char* kWorkspaceRefusal = "工作目录必须是已存在文件夹的绝对路径";

// A body the create route accepts once emp-1 has been added, with the members of extra laid over
// it. A key given in extra replaces the default, so a case names only the member it is about.
nlohmann::json new_schedule(nlohmann::json extra) {
  nlohmann::json body{{"title", "t"},
                      {"prompt", "p"},
                      {"organizerEmployeeId", "emp-1"},
                      {"startAt", at(std::chrono::system_clock::now() + 1h)}};
  body.update(extra);
  return body;
}

// Storing a workspace looks at the disk and creates nothing: a relative, missing, climbing or root path, a
// file or a NUL byte is refused on create and on change; an existing folder (also through a link) is stored.
TEST_F(ScheduleWorkspacePath, OnlyAnExistingAbsoluteFolderIsStoredAndNothingIsCreated) {
  ScheduleFixture f;
  add_employee(f, "emp-1");
  tarvo::testing::TempDir place;
  const fs::path folder = place.path() / "work";
  fs::create_directories(folder);
  tarvo::testing::write_text_file(place.path() / "file.txt", "x");
  // The link is accepted and stays a link: the stored text is the path as given, not the folder it
  // points to.
  fs::create_symlink(folder, place.path() / "link");
  // Two missing levels, so neither the folder nor its parent may appear by the end of the test.
  const std::string missing = (place.path() / "nonexistent" / "dir").string();
  // The path through ".." leads to an existing folder and is refused all the same. The NUL case
  // passes a length of 2 because a string built from the bare literal would stop at the NUL and
  // leave the valid folder path. The link has blanks around it to show the trimming.
  struct Case {
    std::string path;
    bool stored;
  } cases[] = {
      {"relative/x", false},
      {"/nonexistent/dir", false},
      {missing, false},
      {"/", false},
      {(folder / ".." / "work").string(), false},
      {(place.path() / "file.txt").string(), false},
      {folder.string() + std::string("\0x", 2), false},
      {folder.string(), true},
      {" " + (place.path() / "link").string() + " ", true},
  };
  // The changes all go to this item while each create makes its own, so each path is tried on both
  // routes in one pass.
  f.insert(schedule_item("agenda-x", 1h));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = f.h_.post_json("/api/v1/schedules", new_schedule({{"workspacePath", c.path}}).dump());
    auto body = nlohmann::json::parse(r.body);
    int status = 0;
    auto patched = f.patch("/api/v1/schedules/agenda-x", nlohmann::json{{"workspacePath", c.path}}.dump(), &status);
    if (c.stored) {
      ASSERT_EQ(r.head.status, 200) << r.body;
      // Compared with the trimmed input, so the link's own path is expected here and not its
      // target.
      EXPECT_EQ(body.at("workspacePath"), unicode::trim(c.path));
      EXPECT_EQ(status, 200) << patched.dump();
    } else {
      EXPECT_EQ(r.head.status, 422);
      EXPECT_EQ(body.at("error"), kWorkspaceRefusal);
      EXPECT_EQ(status, 422);
      EXPECT_EQ(patched.at("error"), kWorkspaceRefusal);
    }
  }
  EXPECT_FALSE(fs::exists("relative")) << "made under the working folder";
  EXPECT_FALSE(fs::exists("/nonexistent"));
  EXPECT_FALSE(fs::exists(missing));
  // The item changed and the two created, nothing for the refusals.
  EXPECT_EQ(agenda::load_all_agenda_items(f.store())->size(), 3u);
}

// A path stored before the check came (or whose folder went away since) is not given to the firing's
// conversation, so its run works in the data home's own folder and never creates the path; an existing
// folder is authorised as its real location.
TEST_F(ScheduleWorkspacePath, AFiringAuthorisesOnlyAnExistingFolder) {
  tarvo::testing::TempDir place;
  const std::string missing = (place.path() / "gone" / "dir").string();
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> authorised;
  } cases[] = {
      {"relative/x", std::nullopt},
      {missing, std::nullopt},
      {place.path().string(), storage::path_landing(place.path())->string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("-"));
    ScheduleFixture f;
    // Must come before the run is started. A held turn keeps the firing's line at Running, which
    // running_conversation expects when it looks up the conversation.
    f.hold_turns();
    auto item = schedule_item("agenda-1", 1h);
    // Goes straight into the store, because the routes would refuse the first two paths.
    item.workspace_path = c.stored;
    f.insert(item);
    auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
    ASSERT_EQ(r.head.status, 200) << r.body;
    const std::string conversation = f.running_conversation("agenda-1");
    auto meta = storage::file_store::read_conversation_meta(f.h_.conversations_dir().parent_path(), conversation);
    ASSERT_TRUE(meta) << meta.error().full_text();
    // Presence is compared first, so a missing or an unexpected authorisation fails here, and the
    // paths are compared only when both exist.
    EXPECT_EQ(meta->authorized_workspace.has_value(), c.authorised.has_value());
    if (meta->authorized_workspace && c.authorised) {
      EXPECT_EQ(meta->authorized_workspace->root_path, *c.authorised);
    }
    // Closing the stream releases the held turn. Waiting for the final line afterwards lets the
    // firing end before the fixture is destroyed at the end of the case.
    f.emit("turn:completed", {{"conversationId", conversation}, {"outcome", "Success"}});
    ASSERT_TRUE(f.final_line("agenda-1"));
  }
  // Checked after the runs have finished, when a run that made its workspace folder would have
  // left it behind.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(missing));
}

// The new routes' own input checks: a rule that never steps, an organizer who is no employee, and texts
// beyond their bounds are refused on create (and on change where the member can change), storing nothing.
TEST_F(ScheduleInputChecks, IntervalOrganizerAndLengthsAreChecked) {
  ScheduleFixture f;
  add_employee(f, "emp-1");
  // The two day lists are empty because a filled one is refused for its own reason; here the
  // interval of 0 has to be the only fault.
  const nlohmann::json never_steps{{"freq", "daily"}, {"interval", 0}, {"endCondition", {{"kind", "never"}}},
                                   {"byDay", nlohmann::json::array()}, {"byMonthDay", nlohmann::json::array()}};
  const std::string long_title(201, 'a');
  // 199 letters and one Chinese character make exactly 200 characters but 202 bytes in UTF-8. That
  // it is stored shows the bound counts characters, not bytes.
  const std::string title_at_bound = std::string(199, 'a') + "字";
  const std::string long_prompt(20001, 'p');
  // Each extra spoils one member of a valid body. An organizer id with a path in it gets the same
  // answer as an unknown one, and only the title at its bound is stored.
  struct Case {
    nlohmann::json extra;
    const char* error;  // none: stored
  } cases[] = {
      {{{"rule", never_steps}}, "重复间隔必须大于 0"},
      {{{"organizerEmployeeId", "emp-unknown"}}, "组织者员工不存在"},
      {{{"organizerEmployeeId", "../emp-1"}}, "组织者员工不存在"},
      {{{"title", long_title}}, "标题过长，最多 200 个字符"},
      {{{"prompt", long_prompt}}, "提示词过长，最多 20000 个字符"},
      {{{"title", title_at_bound}}, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes, as the prompt case alone would put 20001 letters into the trace.
    SCOPED_TRACE(c.extra.dump().substr(0, 80));
    auto r = f.h_.post_json("/api/v1/schedules", new_schedule(c.extra).dump());
    if (c.error) {
      EXPECT_EQ(r.head.status, 422);
      EXPECT_EQ(nlohmann::json::parse(r.body).at("error"), c.error);
    } else {
      EXPECT_EQ(r.head.status, 200) << r.body;
    }
  }
  // The title at the bound is the one accepted body, so a single item shows that the refusals
  // stored nothing.
  EXPECT_EQ(agenda::load_all_agenda_items(f.store())->size(), 1u);

  auto stored = schedule_item("agenda-x", 1h);
  stored.title = long_title;  // from before the bound: other changes still go through
  f.insert(stored);
  // The first three changes are refused for what they send. Pausing passes although the stored
  // title has 201 characters, so the length is checked only on a title the change itself brings.
  struct Change {
    nlohmann::json body;
    int status;
  } changes[] = {
      {{{"rule", never_steps}}, 422},
      {{{"title", long_title}}, 422},
      {{{"prompt", long_prompt}}, 422},
      {{{"status", "paused"}}, 200},
  };
  for (const auto& c : changes) {
    int status = 0;
    auto body = f.patch("/api/v1/schedules/agenda-x", c.body.dump(), &status);
    EXPECT_EQ(status, c.status) << c.body.dump().substr(0, 80) << " " << body.dump().substr(0, 200);
  }
  // The item was inserted without a rule, so one found here would have come from the refused
  // change.
  EXPECT_FALSE(f.item("agenda-x").rule);
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
