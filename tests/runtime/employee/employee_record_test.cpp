/*
 * Checks how an employee record is read from JSON text and written back, in both its object and
 * its array form. Most cases start from kMinimal, a valid record with just the required members,
 * and use with() to add one member, so that a failure points at that member alone. Reading is
 * tested for what it refuses and with which message, writing for the one spelling it gives to each
 * accepted variant. A golden file fixes the complete written form.
 */
#include "runtime/employee/employee_record.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::runtime::employee {
namespace {

// The ten required members, out of order, with an offset instant, a fraction and an object read b-first.
constexpr std::string_view kMinimal =
    R"(  {"resourceConfig": {"b": ["x"], "a": 1}, "updatedAt": "2026-05-07T01:00:00.5Z",
  "timezone": "Asia/Shanghai", "toolWhitelist": [], "avatar": "avatar-3", "description": "writes the weekly report",
  "role": "Reporter", "name": "小王", "id": "emp-1", "createdAt": "2026-05-07T09:00:00+08:00"}
)";

// Inserts before the last brace, which closes the record itself since only a line break follows
// it. The comma is added here, so extra must be one or more members without a leading comma.
std::string with(std::string_view extra) {
  std::string text(kMinimal);
  const auto brace = text.rfind('}');
  text.insert(brace, std::string(", ") + std::string(extra));
  return text;
}

TEST(EmployeeRecordFile, RequiredMembersAloneWriteBackAsTheGoldenFile) {
  auto record = deserialize_EmployeeRecord(kMinimal);
  ASSERT_TRUE(record) << record.error().message();
  // Lifecycle, the cron switch and the skill list are not in the text, so these are the reader's
  // defaults.
  EXPECT_EQ(record->lifecycle, EmployeeLifecycle::Active);
  EXPECT_TRUE(record->cron_enabled);
  EXPECT_TRUE(record->skill_ids.empty());
  const std::string golden = testing::read_text_file(std::string(TARVO_SOURCE_DIR) +
                                                     "/tests/runtime/employee/golden/minimal_employee.json");
  // An empty text would turn the comparison below into a puzzling difference, so the test stops
  // here.
  ASSERT_FALSE(golden.empty());
  std::string written;
  employee_record_to_json(*record, written);
  EXPECT_EQ(written, golden);
  // The written form has no final line break, so the golden file must be saved without one too.
  EXPECT_NE(written.back(), '\n');

  // The golden file reads back to the same record, and its value form lists members alphabetically.
  auto again = deserialize_EmployeeRecord(golden);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *record);
  const auto value = employee_record_to_value(*record);
  EXPECT_EQ(value.begin().key(), "avatar");
  EXPECT_EQ(std::prev(value.end()).key(), "updatedAt");
  // The ten members given plus ten optional ones that are filled in on writing.
  EXPECT_EQ(value.size(), 20u);
}

TEST(EmployeeRecordFile, ReaderRefusesWhatTheFormForbids) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  std::string no_name(kMinimal);
  no_name.replace(no_name.find(R"("name": "小王", )"), std::string(R"("name": "小王", )").size(), "");
  // Two members are missing here, and the expected message names name.
  std::string no_name_no_tz = no_name;
  no_name_no_tz.replace(no_name_no_tz.find(R"("timezone": "Asia/Shanghai", )"),
                        std::string(R"("timezone": "Asia/Shanghai", )").size(), "");
  // The piece cut out includes the opening brace, because resourceConfig comes first, so a brace
  // is put back.
  std::string no_config(kMinimal);
  no_config.replace(no_config.find(R"({"resourceConfig": {"b": ["x"], "a": 1}, )"),
                    std::string(R"({"resourceConfig": {"b": ["x"], "a": 1}, )").size(), "{");
  // The other spelling is read as an unknown member and ignored, so the failure shows up as a
  // missing field.
  std::string renamed_whitelist(kMinimal);
  renamed_whitelist.replace(renamed_whitelist.find("toolWhitelist"), 13, "tool_whitelist");
  // 127 nested arrays inside the record's own object make 128 levels, one more than the reader
  // accepts. The test of optional spellings reads the 127 levels that still fit.
  std::string deep = with(R"("note": )" + std::string(127, '[') + std::string(127, ']'));
  // enabled is another spelling of cronEnabled, so giving both counts as a duplicate, and even an
  // unknown member may not appear twice. A top-level array is read by position: in [1] the number
  // stands where the id belongs, hence the complaint about a string.
  const std::vector<Case> cases = {
      {no_name_no_tz, "missing field `name`"},
      {no_config, "missing field `resourceConfig`"},
      {renamed_whitelist, "missing field `toolWhitelist`"},
      {with(R"("enabled": false, "cronEnabled": true)"), "duplicate field `cronEnabled`"},
      {with(R"("cronEnabled": null)"), "invalid type: null, expected a boolean"},
      {with(R"("skillIds": null)"), "invalid type: null"},
      {with(R"("lifecycle": "Active")"),
       "unknown variant `Active`, expected one of `active`, `paused`, `archived`"},
      {with(R"("lifecycle": null)"), "invalid type: null"},
      {with(R"("templateRef": {})"), "missing field `templateId`"},
      {with(R"("templateRef": 5)"), "invalid type: integer `5`, expected struct TemplateRef"},
      {std::string(kMinimal).replace(std::string(kMinimal).find("2026-05-07T09"), 25, "yesterday"),
       "input contains invalid characters"},
      {std::string(kMinimal) + " {}", "trailing characters"},
      {deep, "recursion limit exceeded"},
      {with(R"("note": 1, "note": 2)"), "duplicate field `note`"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct EmployeeRecord"},
  };
  for (const auto& c : cases) {
    auto record = deserialize_EmployeeRecord(c.text);
    ASSERT_FALSE(record) << c.error_start;
    EXPECT_TRUE(record.error().message().starts_with(c.error_start))
        << "wanted " << c.error_start << ", got " << record.error().message();
  }
}

TEST(EmployeeRecordFile, OptionalSpellingsReadAndWriteInTheirOneForm) {
  struct Case {
    std::string extra;
    std::string written_member;  // a line the written form must hold
  };
  // Each variant is written in one form: enabled becomes cronEnabled, a lifecycle given as an
  // object becomes a plain string, and a templateRef given as an array becomes an object with
  // empty strings for what it lacks. A zero offset becomes Z, and fractions keep their digits down
  // to nanoseconds. Unknown members are read and then dropped.
  const std::vector<Case> cases = {
      {R"("enabled": false)", R"("cronEnabled": false,)"},
      {R"("lifecycle": {"archived": null})", R"("lifecycle": "archived",)"},
      {R"("cron": null)", R"("cron": null,)"},
      {R"("templateRef": {"templateId": "t", "version": "1"})",
       "\"templateRef\": {\n    \"templateId\": \"t\",\n    \"version\": \"1\",\n    \"sha256\": \"\",\n    "
       "\"source\": \"\"\n  },"},
      {R"("templateRef": ["t", "2"])", "\"version\": \"2\","},
      {R"("future": {"nested": [1, {"x": 2}]})", R"("name": "小王",)"},
      {R"("lastRunAt": "2026-05-07T01:00:00.000001+00:00")",
       R"("lastRunAt": "2026-05-07T01:00:00.000001Z",)"},
      {R"("nextRunAt": "2026-05-07T01:00:00.000000007Z")",
       R"("nextRunAt": "2026-05-07T01:00:00.000000007Z")"},
      {R"("systemPromptExtra": "a \"quoted\"\ttab")", R"("systemPromptExtra": "a \"quoted\"\ttab",)"},
  };
  // 127 levels, the record's own object counted, still read.
  EXPECT_TRUE(
      deserialize_EmployeeRecord(with(R"("note": )" + std::string(126, '[') + std::string(126, ']'))));
  for (const auto& c : cases) {
    auto record = deserialize_EmployeeRecord(with(c.extra));
    ASSERT_TRUE(record) << c.extra << ": " << record.error().message();
    const std::string written = employee_record_text(*record);
    EXPECT_NE(written.find(c.written_member), std::string::npos) << c.extra << "\n" << written;
    EXPECT_EQ(written.find("future"), std::string::npos);
    // The search is case-sensitive: cronEnabled has a capital E and does not match, so only the
    // old spelling would be found.
    EXPECT_EQ(written.find("enabled\""), std::string::npos);
  }
  // resourceConfig is required but may be null, which is written back.
  std::string only_null(kMinimal);
  // Only the value is replaced; the key stays in place, since leaving it out is an error.
  only_null.replace(only_null.find(R"({"b": ["x"], "a": 1})"), std::string(R"({"b": ["x"], "a": 1})").size(),
                    "null");
  auto kept = deserialize_EmployeeRecord(only_null);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_NE(employee_record_text(*kept).find(R"("resourceConfig": null,)"), std::string::npos);
}

TEST(EmployeeRecordFile, ArrayFormNeedsTheFirstEighteenValues) {
  // Holds 18 values and no closing bracket, so each case can end the array or add the last two
  // values first.
  const std::string head =
      R"(["emp-9","n","r","d","a",null,["Read"],"0 9 * * *","UTC","paused",false,{},null,null,[],null,)"
      R"("2026-01-01T00:00:00Z","2026-01-01T00:00:00Z")";
  // The two values left out at the end read as unset, just as absent members do in the object
  // form.
  auto short_form = deserialize_EmployeeRecord(head + "]");
  ASSERT_TRUE(short_form) << short_form.error().message();
  EXPECT_EQ(short_form->lifecycle, EmployeeLifecycle::Paused);
  EXPECT_FALSE(short_form->cron_enabled);
  EXPECT_FALSE(short_form->next_run_at);
  auto full = deserialize_EmployeeRecord(head + R"(,null,"2026-01-02T00:00:00Z"])");
  ASSERT_TRUE(full);
  EXPECT_TRUE(employee_record_text(*full).starts_with("{\n  \"id\": \"emp-9\",\n"));
  // Stops before the cron value. The object form may leave cron out, but the array form cannot
  // skip a position, and the message counts the seven values that were found.
  auto cut = deserialize_EmployeeRecord(R"(["emp-9","n","r","d","a",null,[]])");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("invalid length 7, expected struct EmployeeRecord with 20 elements"))
      << cut.error().message();
}

TEST(EmployeeRecordFile, LifecycleNamesAreExact) {
  // A lifecycle is either the exact lowercase name or an object with that name as its key and null
  // as its value. Another payload, as in {"archived": 1}, is refused, and so is a number.
  for (auto [text, expected] : std::vector<std::pair<std::string, std::optional<EmployeeLifecycle>>>{
           {R"("active")", EmployeeLifecycle::Active},
           {R"("paused")", EmployeeLifecycle::Paused},
           {R"("archived")", EmployeeLifecycle::Archived},
           {R"({"paused": null})", EmployeeLifecycle::Paused},
           {R"("Archived")", std::nullopt},
           {R"({"archived": 1})", std::nullopt},
           {"2", std::nullopt}}) {
    auto lifecycle = visit_employee_lifecycle(nlohmann::json::parse(text));
    // A failed read is turned into nullopt, so one comparison serves both accepted and refused
    // texts.
    EXPECT_EQ(lifecycle ? std::optional(*lifecycle) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace tarvo::runtime::employee
