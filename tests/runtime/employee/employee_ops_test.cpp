/*
 * Runs create_employee and update_employee on a signed-in storage in a temporary home, and checks
 * the JSON they answer against the employee.json they leave behind. The fixture fixes the time
 * zone and the clock, so next-run times can be compared exactly. Most tests create an employee
 * first and take the generated id from the answer for their updates. Others look at the effects
 * around the record: agenda items orphaned by archiving, and a template copied from the cache.
 */
#include "runtime/employee/employee_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/agenda_test_items.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/store.h"
#include "runtime/employee/template_store.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class EmployeeCreateUpdate : public ::testing::Test {
 protected:
  // Signs in, which gives the storage its user folder; without it both operations answer 未登录. The
  // assertion ends the test here if that fails.
  void SetUp() override { ASSERT_TRUE(storage_.activate(1, 2)); }

  EmployeeOpsOptions options() const {
    EmployeeOpsOptions o;
    o.zone = find_time_zone("Asia/Shanghai");
    // The lambda holds a copy of now_ from the moment options() runs. Each create or update builds
    // its options anew, so moving now_ forward takes effect from the next call on.
    o.now = [t = now_] { return t; };
    return o;
  }
  Result<json> create(json request) {
    return create_employee(storage_, json{{"request", std::move(request)}}, options());
  }
  // The id travels beside the request, not in it; an id inside the request does not choose or
  // rename the employee.
  Result<json> update(const std::string& id, json request) {
    return update_employee(storage_, json{{"id", id}, {"request", std::move(request)}}, options());
  }
  fs::path employees() const { return storage_.paths()->user_root / "employees"; }
  std::string file_of(const std::string& id) const {
    return testing::read_text_file(employees() / id / "employee.json");
  }
  // The padding is deliberate: name and description are stored trimmed, while the avatar keeps its
  // spaces.
  static json basic() {
    return json{{"name", "  Reporter  "}, {"role", "写手"}, {"description", "\tweekly\n"}, {"avatar", " a "}};
  }

  testing::TempDir tmp_;
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one reads tmp_.path(). Destruction runs in reverse, so the storage goes before its folder.
  storage::CurrentUserStorage storage_{tmp_.path() / "home"};
  // 10:00 in Shanghai is 02:00 UTC, the instant that createdAt shows. The weekday and the hour
  // decide the expected next runs below.
  UtcTime now_ = *parse_rfc3339("2026-06-05T10:00:00+08:00");  // a Friday
};

TEST_F(EmployeeCreateUpdate, CreationFillsTheDefaultsAndAnswersTheStoredRecord) {
  json request = basic();
  request["unknownMember"] = {{"x", 1}};
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().message();
  const json& r = *made;
  const std::string id = r.at("id");
  EXPECT_TRUE(id.starts_with("emp-"));
  // The four characters of "emp-" plus 36 generated ones.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(r.at("name"), "Reporter");
  EXPECT_EQ(r.at("description"), "weekly");
  EXPECT_EQ(r.at("avatar"), " a ");
  EXPECT_EQ(r.at("toolWhitelist"), json::array());
  EXPECT_EQ(r.at("skillIds"), json::array());
  EXPECT_EQ(r.at("timezone"), "Asia/Shanghai");
  EXPECT_EQ(r.at("lifecycle"), "active");
  EXPECT_EQ(r.at("cronEnabled"), true);
  EXPECT_EQ(r.at("resourceConfig"), json::object());
  // These members must be present with a null value; at() throws on a key that is absent.
  for (const char* key :
       {"templateId", "cron", "systemPromptExtra", "defaultSkillId", "templateRef", "lastRunAt", "nextRunAt"})
    EXPECT_TRUE(r.at(key).is_null()) << key;
  EXPECT_EQ(r.at("createdAt"), "2026-06-05T02:00:00Z");
  // The unknown member of the request is not taken over, and unset optional members still count,
  // as nulls.
  EXPECT_EQ(r.size(), 20u);
  // A JSON object keeps its keys sorted, so the answer begins with avatar, whereas the stored text
  // begins with id.
  EXPECT_TRUE(to_json_text(r).starts_with(R"({"avatar":)"));
  // The file holds the same record in its member order.
  auto stored = deserialize_EmployeeRecord(file_of(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(employee_record_to_value(*stored), r);
  EXPECT_TRUE(file_of(id).starts_with("{\n  \"id\": \"" + id + "\","));
}

TEST_F(EmployeeCreateUpdate, NextRunFollowsLifecycleSwitchAndSchedule) {
  struct Case {
    json extra;
    json next_run;
  };
  // At 10:00 on Friday the 09:00 slot is over and 1-5 leaves out the weekend, so the next match is
  // Monday 8 June at 09:00 local time, or 01:00 UTC. A schedule that is switched off, paused or
  // archived has no next run. In the last case the nulls are accepted like absent members.
  const std::vector<Case> cases = {
      {{{"cron", "0 9 * * 1-5"}}, "2026-06-08T01:00:00Z"},  // Monday 09:00 local, stored in UTC
      {{{"cron", "0 9 * * 1-5"}, {"cronEnabled", false}}, nullptr},
      {{{"cron", "0 9 * * 1-5"}, {"lifecycle", "archived"}}, nullptr},
      {{{"cron", "0 9 * * 1-5"}, {"lifecycle", "paused"}}, nullptr},
      {{{"cron", "0 9 *"}}, nullptr},  // stored as written, no next run, no error
      {{{"cron", nullptr}, {"timezone", nullptr}, {"skillIds", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    json request = basic();
    // Overlays the case on the valid request. A null stays in the result as an explicit null, so
    // the case really tests null and not absence.
    request.update(c.extra);
    auto made = create(request);
    ASSERT_TRUE(made) << c.extra.dump() << ": " << made.error().message();
    EXPECT_EQ(made->at("nextRunAt"), c.next_run) << c.extra.dump();
    if (c.extra.contains("cron")) {
      EXPECT_EQ(made->at("cron"), c.extra.at("cron")) << c.extra.dump();
    }
  }
}

TEST_F(EmployeeCreateUpdate, BadRequestsAreAnsweredWithTheirTextsAndWriteNothing) {
  auto without = [](std::initializer_list<const char*> keys) {
    json r = basic();
    for (auto k : keys) r.erase(k);
    return r;
  };
  json null_name = basic();
  null_name["name"] = nullptr;
  json bad_lifecycle = basic();
  bad_lifecycle["lifecycle"] = "Active";
  json bad_list = basic();
  bad_list["toolWhitelist"] = json::array({"a", 1});
  struct Case {
    json args;
    std::string error_start;
  };
  // With both avatar and name missing, name is reported, so the order of the checks is neither
  // alphabetical nor that of the request. Arguments that are not an object at all get the same
  // answer as a missing request.
  const std::vector<Case> cases = {
      {json::array(), "缺少或无效的 request 参数"},
      {json{{"request", "text"}}, "缺少或无效的 request 参数"},
      {json::object(), "缺少或无效的 request 参数"},
      {json{{"request", without({"avatar"})}}, "missing field `avatar`"},
      {json{{"request", without({"avatar", "name"})}}, "missing field `name`"},
      {json{{"request", null_name}}, "invalid type: null, expected a string"},
      {json{{"request", bad_lifecycle}},
       "unknown variant `Active`, expected one of `active`, `paused`, `archived`"},
      {json{{"request", bad_list}}, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto made = create_employee(storage_, c.args, options());
    ASSERT_FALSE(made) << c.args.dump();
    // Only the start is compared, so a message may go on with further detail.
    EXPECT_TRUE(made.error().message().starts_with(c.error_start)) << made.error().message();
  }
  // Not even the parent folder may appear after a refused request.
  EXPECT_FALSE(fs::exists(employees()));

  // The request is read before the store is opened: a bad one is answered as such while signed out.
  storage_.deactivate();
  EXPECT_EQ(create_employee(storage_, json::object(), options()).error().message(),
            "缺少或无效的 request 参数");
  EXPECT_EQ(create(basic()).error().message(), "未登录");
  // The id is checked before the sign-in state as well, since the storage is still signed out
  // here.
  EXPECT_EQ(update_employee(storage_, json{{"request", json::object()}}, options()).error().message(),
            "缺少或无效的 id 参数");
  // The sign-in state is checked before the employee is looked up; otherwise this would answer
  // that emp-x was not found.
  EXPECT_EQ(update("emp-x", json::object()).error().message(), "未登录");
}

TEST_F(EmployeeCreateUpdate, UpdatesChangeOnlyWhatTheyNameAndRecomputeTheNextRun) {
  json request = basic();
  request["cron"] = "0 9 * * 1-5";
  request["templateId"] = "tpl-1";
  request["toolWhitelist"] = {"Read"};
  request["systemPromptExtra"] = "be brief";
  auto made = create(request);
  ASSERT_TRUE(made);
  const std::string id = made->at("id");
  const json original = *made;

  // Steps build on each other: each one changes the record that the step before left, so their
  // order matters.
  struct Step {
    json request;
    std::vector<std::pair<std::string, json>> expected;  // members after the step
  };
  // For cron and systemPromptExtra a null means no change, while an empty tool list does replace
  // the old one. After archiving and pausing, the switch back to active finds the cron text still
  // stored and computes the next run again: 10:00 on 6 June, or 02:00 UTC.
  const std::vector<Step> steps = {
      {json::object(), {{"cron", "0 9 * * 1-5"}, {"nextRunAt", "2026-06-08T01:00:00Z"}}},
      {{{"cron", nullptr}, {"systemPromptExtra", nullptr}, {"templateId", "other"}, {"id", "emp-other"}},
       {{"cron", "0 9 * * 1-5"}, {"systemPromptExtra", "be brief"}, {"templateId", "tpl-1"}, {"id", id}}},
      {{{"toolWhitelist", json::array()}, {"name", " 新名字 "}},
       {{"toolWhitelist", json::array()}, {"name", "新名字"}}},
      {{{"cron", "0 10 * * *"}}, {{"nextRunAt", "2026-06-06T02:00:00Z"}}},  // 10:00 today has passed
      {{{"cronEnabled", false}}, {{"nextRunAt", nullptr}, {"cronEnabled", false}}},
      {{{"cronEnabled", true}, {"lifecycle", "archived"}},
       {{"nextRunAt", nullptr}, {"lifecycle", "archived"}}},
      {{{"lifecycle", "archived"}}, {{"lifecycle", "archived"}}},  // archiving again orphans again
      {{{"lifecycle", "paused"}}, {{"lifecycle", "paused"}, {"nextRunAt", nullptr}}},
      {{{"name", "only the name"}}, {{"lifecycle", "paused"}, {"nextRunAt", nullptr}}},  // stored as read
      {{{"lifecycle", "active"}, {"resourceConfig", {{"b", 1}, {"a", 2}}}},
       {{"nextRunAt", "2026-06-06T02:00:00Z"}, {"resourceConfig", {{"a", 2}, {"b", 1}}}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Gives each step its own updatedAt, so a step that failed to renew it would be noticed.
    now_ += std::chrono::seconds(1);
    auto changed = update(id, steps[i].request);
    ASSERT_TRUE(changed) << i << ": " << changed.error().message();
    for (const auto& [key, value] : steps[i].expected) EXPECT_EQ(changed->at(key), value) << i << " " << key;
    // These members must survive each step, including the one whose request names another id and
    // templateId.
    for (const char* fixed : {"id", "templateId", "templateRef", "createdAt", "lastRunAt"})
      EXPECT_EQ(changed->at(fixed), original.at(fixed)) << i << " " << fixed;
    EXPECT_EQ(changed->at("updatedAt"), format_rfc3339_z(now_)) << i;
    EXPECT_EQ(employee_record_to_value(*deserialize_EmployeeRecord(file_of(id))), *changed) << i;
  }

  // A folder named otherwise than the id inside its file is updated in place.
  fs::create_directories(employees() / "renamed");
  fs::copy_file(employees() / id / "employee.json", employees() / "renamed" / "employee.json");
  // Both folders now hold the same inner id, so the employee has to be found by folder name. The
  // checks below want the new role in this folder and not in the first one.
  auto renamed = update("renamed", {{"role", "editor"}});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->at("id"), id);
  EXPECT_NE(file_of("renamed").find(R"("role": "editor")"), std::string::npos);
  EXPECT_EQ(file_of(id).find(R"("role": "editor")"), std::string::npos);

  EXPECT_EQ(update("emp-missing", json::object()).error().message(), "employee not found: emp-missing");
  // An update must not create a folder for an employee that does not exist.
  EXPECT_FALSE(fs::exists(employees() / "emp-missing"));
  EXPECT_EQ(update("../x", json::object()).error().message(), "employee not found: ../x");
  EXPECT_TRUE(update(id, {{"lifecycle", "gone"}}).error().message().starts_with("unknown variant `gone`"));
}

TEST_F(EmployeeCreateUpdate, ArchivingOrphansTheEmployeesActiveAgendaItemsOnly) {
  auto made = create(basic());
  ASSERT_TRUE(made);
  const std::string id = made->at("id");
  const auto agenda = agenda::agenda_store_at(storage_.paths()->user_root);
  auto active = agenda_test::one_shot("item-active", id);
  auto completed = agenda_test::one_shot("item-done", id);
  // A completed item has no next firing, so both members are changed together to keep the item
  // consistent.
  completed.status = agenda::AgendaStatus::Completed;
  completed.next_fire_at.reset();
  auto other = agenda_test::one_shot("item-other", "emp-someone-else");
  for (const auto* item : {&active, &completed, &other})
    ASSERT_TRUE(agenda::insert_agenda_item(agenda, *item));
  // Keeps the whole text, so the later comparison catches a change to any member and not just to
  // the status.
  const std::string completed_file =
      testing::read_text_file(agenda::agenda_item_path(agenda.root(), "item-done"));

  ASSERT_TRUE(update(id, {{"lifecycle", "archived"}}));
  EXPECT_EQ(agenda::load_agenda_item(agenda, "item-active")->status, agenda::AgendaStatus::Orphaned);
  EXPECT_EQ(agenda::load_agenda_item(agenda, "item-other")->status, agenda::AgendaStatus::Active);
  EXPECT_EQ(testing::read_text_file(agenda::agenda_item_path(agenda.root(), "item-done")), completed_file);
}

TEST_F(EmployeeCreateUpdate, AnEmployeeMadeFromACachedTemplateIsStamped) {
  TemplateSnapshot snapshot;
  snapshot.template_id = "tpl-1";
  snapshot.version = "2.0";
  snapshot.name = "周报";
  // Has to happen before the creation, which looks the template up by templateId. The cache lies
  // under the home root and not under the user's folder.
  ASSERT_TRUE(write_template_snapshot(employee_template_cache_root(storage_.paths()->home_root), snapshot));
  json request = basic();
  request["templateId"] = "tpl-1";
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().message();
  const json ref = made->at("templateRef");
  ASSERT_TRUE(ref.is_object()) << made->dump();
  EXPECT_EQ(ref.at("version"), "2.0");
  EXPECT_EQ(ref.at("source"), "cache");
  const std::string id = made->at("id");
  EXPECT_EQ(employee_record_to_value(*deserialize_EmployeeRecord(file_of(id))).at("templateRef"), ref);
  // The employee gets its own copy of the template beside its record.
  EXPECT_TRUE(fs::exists(employees() / id / "template" / "template.json"));
}

// The time zone is a zone of the IANA database as for schedules, and the name has a bound; both are checked
// on create and on change, before anything is written.
TEST_F(EmployeeCreateUpdate, TimeZoneAndNameLengthAreChecked) {
  const std::string long_name(101, 'n');
  // 99 letters and one Chinese character make 100 characters but 102 bytes in UTF-8, so this
  // passes only if the limit counts characters and is applied after trimming.
  const std::string name_at_bound = "  " + std::string(99, 'n') + "名  ";  // 100 once trimmed
  struct Case {
    json extra;
    const char* error;  // none: accepted
  } cases[] = {
      {{{"timezone", "../../../etc/passwd"}}, "timezone must be a valid IANA timezone"},
      {{{"timezone", "Mars/Olympus"}}, "timezone must be a valid IANA timezone"},
      {{{"timezone", ""}}, "timezone must be a valid IANA timezone"},
      {{{"name", long_name}}, "名称过长，最多 100 个字符"},
      {{{"timezone", "Europe/Paris"}}, nullptr},
      {{{"name", name_at_bound}}, nullptr},
  };
  auto first = create(basic());
  ASSERT_TRUE(first);
  const std::string id = first->at("id");
  // Refused updates are compared with this text. The accepted cases come last in the table because
  // they rewrite the file and would make the comparison fail for a refusal after them.
  const std::string stored = file_of(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump().substr(0, 60));
    json request = basic();
    request.update(c.extra);
    auto made = create(request);
    // Sends only the member under test, while the creation above needs a full request; both paths
    // must give the same verdict.
    auto changed = update(id, c.extra);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message(), c.error);
      EXPECT_EQ(file_of(id), stored);
    } else {
      EXPECT_TRUE(made) << made.error().message();
      EXPECT_TRUE(changed) << changed.error().message();
    }
  }
}

}  // namespace
}  // namespace tarvo::runtime::employee
