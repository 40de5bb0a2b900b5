/*
 * Pins the JSON form of an agenda item from both sides: the exact bytes written, and what the
 * reader accepts or refuses. A full golden item is compared with a fixture file, while the table
 * tests edit a minimal valid item, print it and read the text back. Refusals are matched on their
 * messages, so wording and the order in which faults are found are part of what is kept. The last
 * test calls the readers of single names and values without a whole item around them.
 */
#include "runtime/agenda/agenda_item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agenda_test_items.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo::runtime::agenda;
using nlohmann::json;
using tarvo::agenda_test::at;
using tarvo::testing::read_text_file;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;
namespace fs = std::filesystem;

// The item that tests/fixtures/agenda/item_golden.json holds, member for member.
AgendaItem golden_item() {
  AgendaItem item;
  item.id = "agenda-golden";
  item.title = "晨报";
  item.prompt = "Say \"hi\"\n\\ to the team";
  item.organizer_employee_id = "emp-1";
  item.participants = {{"emp-1", at("2026-05-07T09:00:00+08:00")}};
  // The instants in this item have zero, one, three, six or nine fraction digits, so the golden
  // bytes settle how fractions of different lengths are printed. The joining time also has an
  // offset, which has to come out in the file's own form.
  item.start_at = at("2026-05-07T01:00:00.5Z");
  item.timezone = "Asia/Shanghai";
  // Interval 0 and the month days -128 and 127 are not useful in a calendar, but they are the
  // lowest interval and the two ends of the int8 range. The file form has to carry them unchanged.
  item.rule = RecurrenceRule{
      RecurrenceFreq::Monthly, 0, EndCondition::until(at("2027-01-01T00:00:00.000001Z")), {}, {-128, 127}};
  item.skip_dates = {at("2026-06-07T01:00:00.500Z")};
  // The greatest value 32 bits can hold; one more, 4294967296, is refused in RefusedForms.
  item.occurrence_count = 4294967295u;
  item.status = AgendaStatus::Orphaned;
  item.dingtalk_delivery_enabled = true;
  item.created_at = at("2026-05-07T01:00:00.123456789Z");
  item.updated_at = at("2026-05-07T01:00:00Z");
  return item;
}

std::string golden_text() {
  return read_text_file(fs::path(TARVO_SOURCE_DIR) / "tests/fixtures/agenda/item_golden.json");
}

// Holds the ten members that the reader cannot do without. The other seven may be absent and take
// defaults, which makes this a base where a test changes one thing at a time. json::array keeps
// the single participant inside a list.
json minimal_item() {
  return json{
      {"id", "a"},
      {"title", "t"},
      {"prompt", "p"},
      {"organizerEmployeeId", "emp-1"},
      {"participants", json::array({{{"employeeId", "emp-1"}, {"joinedAt", "2026-05-01T00:00:00Z"}}})},
      {"startAt", "2026-05-07T01:00:00Z"},
      {"timezone", "UTC"},
      {"status", "active"},
      {"createdAt", "2026-05-01T00:00:00Z"},
      {"updatedAt", "2026-05-01T00:00:00Z"}};
}

// The rule starts out readable, so a case that breaks one member is refused for that member and
// not for another.
json daily_rule() { return json{{"freq", "daily"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}}; }

TEST(AgendaItemFile, WritesTheGoldenBytesAndKeepsTheOldContentAsBackup) {
  TempDir dir;
  const fs::path path = dir.path() / "items" / "agenda-golden.json";
  // The items folder does not exist yet, so a successful write also shows that the writer creates
  // it.
  ASSERT_TRUE(serialize_AgendaItem(path, golden_item()));
  EXPECT_EQ(read_text_file(path), golden_text());
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "agenda-golden.json.bak")) << "a new item has no backup";
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "agenda-golden.json.tmp"));

  // A second write to the same path must move the earlier bytes to the backup, not the new ones.
  // The changed title tells the two apart.
  AgendaItem changed = golden_item();
  changed.title = "second";
  ASSERT_TRUE(serialize_AgendaItem(path, changed));
  EXPECT_EQ(read_text_file(dir.path() / "items" / "agenda-golden.json.bak"), golden_text());
  auto back = deserialize_AgendaItem(read_text_file(path));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, changed);

  // Reading the fixture directly, rather than what the writer has just produced, catches a reader
  // and a writer that agree with each other on a wrong form.
  auto golden = deserialize_AgendaItem(golden_text());
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(*golden, golden_item());
}

TEST(AgendaItemFile, AbsentOptionalMembersReadAsDefaultsAndAreWrittenAsNulls) {
  auto item = deserialize_AgendaItem(minimal_item().dump());
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_FALSE(item->rule);
  EXPECT_TRUE(item->skip_dates.empty());
  EXPECT_FALSE(item->next_fire_at);
  EXPECT_EQ(item->occurrence_count, 0u);
  EXPECT_FALSE(item->override_of);
  EXPECT_FALSE(item->workspace_path);
  EXPECT_FALSE(item->dingtalk_delivery_enabled);

  // The ten members given and the seven defaults make 17: absent members are written out, not left
  // out.
  const json written = json::parse(agenda_item_file_text(*item));
  EXPECT_EQ(written.size(), 17u);
  for (const char* key : {"rule", "nextFireAt", "overrideOf", "workspacePath"})
    EXPECT_TRUE(written[key].is_null()) << key;
  // An empty list and not null, because the reader refuses null for skipDates and the file would
  // no longer load.
  EXPECT_EQ(written["skipDates"], json::array());

  const json value = agenda_item_to_value(*item);
  EXPECT_EQ(value.size(), 17u);
  EXPECT_TRUE(value["rule"].is_null());
  EXPECT_EQ(value["participants"][0]["joinedAt"], "2026-05-01T00:00:00Z");
  // The twelve characters are the opening brace and the quoted key, 1 + 11. createdAt sorts before
  // the other keys, so it comes first here whatever order the file form uses.
  EXPECT_EQ(value.dump().substr(0, 12), R"({"createdAt")") << "the value form prints its keys in byte order";
}

TEST(AgendaItemFile, AcceptedForms) {
  // The first function edits a fresh minimal item and the second inspects what was read from it.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::function<void(const AgendaItem&)> check;
  };
  const Case cases[] = {
      {"OffsetConvertedToUtc", [](json& j) { j["startAt"] = "2026-05-07T09:00:00+08:00"; },
       [](const AgendaItem& i) { EXPECT_EQ(i.start_at, AgendaTime(at("2026-05-07T01:00:00Z"))); }},
      {"RuleNullIsOneShot", [](json& j) { j["rule"] = nullptr; },
       [](const AgendaItem& i) { EXPECT_FALSE(i.rule); }},
      {"KindLastInEndCondition",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"]["endCondition"] = json::parse(R"({"n":3,"kind":"count"})");
       },
       [](const AgendaItem& i) { EXPECT_EQ(i.rule->end_condition, EndCondition::count(3)); }},
      {"StatusAsSingleMemberObject",
       [](json& j) {
         // A variant without data may be written as its name or as an object with that name as the
         // single key and null as the value. The weekday sun below uses the same form.
         j["status"] = json{{"orphaned", nullptr}};
       },
       [](const AgendaItem& i) { EXPECT_EQ(i.status, AgendaStatus::Orphaned); }},
      {"ExtraMemberSkipped",
       [](json& j) {
         j["noteFromANewerVersion"] = json{{"x", 1}};
       },
       [](const AgendaItem&) {}},
      {"ArrayForms",
       [](json& j) {
         // Records may also be lists of values in member order. The rule stops after its third
         // value, so the two day lists at its end can be left out. In the end condition the kind
         // takes the first place.
         j["participants"] = json::array({json::array({"emp-1", "2026-05-01T00:00:00Z"})});
         j["rule"] = json::array({"weekly", 2, json::array({"until", "2026-12-01T00:00:00Z"})});
       },
       [](const AgendaItem& i) {
         EXPECT_EQ(i.participants[0].employee_id, "emp-1");
         EXPECT_EQ(i.rule->freq, RecurrenceFreq::Weekly);
         EXPECT_EQ(i.rule->end_condition, EndCondition::until(at("2026-12-01T00:00:00Z")));
       }},
      {"IntervalZeroAndByMonthDayMinimum",
       [](json& j) {
         j["rule"] = daily_rule();
         // The reader checks that numbers fit their types, not that they make sense as a schedule,
         // so interval 0 and day -128 pass.
         j["rule"]["interval"] = 0;
         j["rule"]["byMonthDay"] = json::array({-128});
         j["rule"]["byDay"] = json::array({"mon", json{{"sun", nullptr}}});
       },
       [](const AgendaItem& i) {
         EXPECT_EQ(i.rule->interval, 0u);
         EXPECT_EQ(i.rule->by_month_day, std::vector<std::int8_t>{-128});
         EXPECT_EQ(i.rule->by_day,
                   (std::vector<RecurrenceWeekday>{RecurrenceWeekday::Mon, RecurrenceWeekday::Sun}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no edit carries over into the next one.
    json j = minimal_item();
    c.change(j);
    auto item = deserialize_AgendaItem(j.dump());
    ASSERT_TRUE(item) << item.error().message();
    c.check(*item);
  }

  // The whole item as an array of its 17 values.
  auto item = deserialize_AgendaItem(minimal_item().dump());
  ASSERT_TRUE(item);
  const json object = json::parse(agenda_item_file_text(*item), nullptr, true, false);
  // A list has no keys, so position alone decides which member a value belongs to. The json object
  // sorts its keys, so walking it would give the wrong order; the keys are therefore spelled out
  // in member order.
  json as_array = json::array();
  for (const char* key : {"id", "title", "prompt", "organizerEmployeeId", "participants", "startAt",
                          "timezone", "rule", "skipDates", "nextFireAt", "occurrenceCount", "status",
                          "overrideOf", "workspacePath", "dingtalkDeliveryEnabled", "createdAt", "updatedAt"})
    as_array.push_back(object[key]);
  auto from_array = deserialize_AgendaItem(as_array.dump());
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, *item);
}

TEST(AgendaItemFile, RefusedForms) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Only a part of the message, since the full text ends with a position that depends on the
    // printed item.
    const char* message_part;
  };
  const Case cases[] = {
      {"MissingParticipants", [](json& j) { j.erase("participants"); }, "missing field `participants`"},
      {"FirstMissingInMemberOrder",
       [](json& j) {
         // Both members are gone, and the message names title because it comes earlier in member
         // order, not because of the order of removal.
         j.erase("updatedAt");
         j.erase("title");
       },
       "missing field `title`"},
      {"NullSkipDates", [](json& j) { j["skipDates"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"NullTitle", [](json& j) { j["title"] = nullptr; }, "invalid type: null, expected a string"},
      {"NullInsideAList", [](json& j) { j["skipDates"] = json::array({nullptr}); }, "invalid type: null"},
      {"StatusCapitalised", [](json& j) { j["status"] = "Active"; },
       "unknown variant `Active`, expected one of `active`, `paused`, `completed`, `orphaned`, `cancelled`"},
      {"StatusDone", [](json& j) { j["status"] = "done"; },
       "unknown variant `done`, expected one of `active`, `paused`, `completed`, `orphaned`, `cancelled`"},
      {"CountOutOfU32", [](json& j) { j["occurrenceCount"] = 4294967296LL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"CountWithFraction", [](json& j) { j["occurrenceCount"] = 1.5; }, "invalid type: floating point"},
      {"ByMonthDayOutOfI8",
       [](json& j) {
         j["rule"] = daily_rule();
         // One above 127, the greatest int8.
         j["rule"]["byMonthDay"] = json::array({128});
       },
       "expected i8"},
      {"CountWithoutN",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"]["endCondition"] = json{{"kind", "count"}};
       },
       "missing field `n`"},
      {"EndConditionWithoutKind",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"]["endCondition"] = json{{"n", 1}};
       },
       "missing field `kind`"},
      {"EndConditionAsString",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"]["endCondition"] = "never";
       },
       "expected internally tagged enum EndCondition"},
      {"KindAsSingleMemberObject",
       [](json& j) {
         j["rule"] = daily_rule();
         // The object form accepted for status and weekdays is refused here: the kind that selects
         // an end condition must be a plain name.
         j["rule"]["endCondition"] = json{{"kind", {{"never", nullptr}}}};
       },
       "expected variant identifier"},
      {"HourlyFreq",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"]["freq"] = "hourly";
       },
       "unknown variant `hourly`"},
      {"RuleWithoutEndCondition",
       [](json& j) {
         j["rule"] = daily_rule();
         j["rule"].erase("endCondition");
       },
       "missing field `endCondition`"},
      {"NotADateTime", [](json& j) { j["startAt"] = "2026-05-07"; }, "premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = minimal_item();
    c.change(j);
    auto item = deserialize_AgendaItem(j.dump());
    ASSERT_FALSE(item);
    EXPECT_NE(item.error().message().find(c.message_part), std::string::npos) << item.error().message();
    // Faults found in the values must also say where in the text they lie.
    EXPECT_NE(item.error().message().find(" at line "), std::string::npos) << item.error().message();
  }

  // What the strict text reader refuses before the record: a repeated member, trailing text, deep nesting.
  std::string text = minimal_item().dump();
  // A json object cannot hold one key twice, so the repeated member is added to the text: the
  // closing brace is cut off and a second id and a new brace follow.
  const std::string repeated = text.substr(0, text.size() - 1) + R"(,"id":"b"})";
  EXPECT_NE(deserialize_AgendaItem(repeated).error().message().find("duplicate field `id`"),
            std::string::npos);
  EXPECT_NE(deserialize_AgendaItem(text + " x").error().message().find("trailing characters"),
            std::string::npos);
  // 128 lists inside the item's own object make 129 levels. The member is one the record does not
  // know, so even content that would be skipped is held to the depth limit.
  const std::string deep =
      text.substr(0, text.size() - 1) + R"(,"extra":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_NE(deserialize_AgendaItem(deep).error().message().find("recursion limit exceeded"),
            std::string::npos);
}

TEST(AgendaItemFile, NameReaders) {
  EXPECT_EQ(parse_agenda_status("orphaned").value(), AgendaStatus::Orphaned);
  EXPECT_EQ(parse_recurrence_weekday("sun").value(), RecurrenceWeekday::Sun);
  EXPECT_EQ(parse_end_condition_kind("until").value(), EndConditionKind::Until);
  EXPECT_EQ(parse_recurrence_freq("hourly").error().message(),
            "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, `yearly`");
  // The result is the zero-based place in the order freq, interval, endCondition, byDay,
  // byMonthDay. An unknown name gives 5, one past the last, and is not an error.
  EXPECT_EQ(match_recurrence_rule_member("byMonthDay"), 4);
  EXPECT_EQ(match_recurrence_rule_member("other"), 5);
  // Null is not taken as an empty list.
  EXPECT_FALSE(read_participants(json(nullptr)));
  EXPECT_FALSE(read_end_condition_kind(json(1)));
  EXPECT_EQ(read_recurrence_freq(json{{"yearly", nullptr}}).value(), RecurrenceFreq::Yearly);
}

}  // namespace
