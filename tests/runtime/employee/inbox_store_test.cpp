/*
 * Checks the employee inbox at two levels: the text that an append writes to inbox.jsonl, and what
 * the readers accept back from it. The first test appends through an InboxStore, compares the file
 * byte for byte, then lists the same file to close the loop. The second writes lines by hand to
 * show which are kept, dropped or logged and in what order. The last covers the small lenient
 * readers for lifecycle, labels, diagnostics entries and query field names. Each test has its own
 * temporary folder, so they share no state.
 */
#include "runtime/employee/inbox_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text_file;
using testing::write_text_file;

// Members of `extra` replace the defaults of the same name and add new ones, so a case can change
// just `kind`. `created` goes in as text, which keeps its offset and fraction exactly as the case
// spelled them.
std::string line(const std::string& id, const std::string& created, json extra = json::object()) {
  json j{{"id", id},     {"employeeId", "e1"}, {"kind", "report"},
         {"title", "t"}, {"read", false},      {"createdAt", created}};
  j.update(extra);
  return j.dump();
}

// Keeps the order of the entries, so comparing with its result checks sorting as well as
// membership.
std::vector<std::string> ids_of(const std::vector<InboxEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(InboxLines, AppendedEntriesAreCompactLinesOfTenMembers) {
  testing::TempDir tmp;
  InboxStore store(tmp.path() / "employees");
  write_text_file(tmp.path() / "employees" / "emp-new" / "employee.json", R"({"id":"emp-new"})");
  auto entry = append_inbox_entry(store, "emp-new", InboxEntryKind::Error, "运行失败", "boom", std::nullopt,
                                  "conv-1", std::nullopt);
  ASSERT_TRUE(entry) << entry.error().full_text();
  EXPECT_TRUE(entry->id.starts_with("inbox-"));
  // The prefix takes 6 of the 42 characters, which leaves 36, the length of a hyphenated UUID.
  EXPECT_EQ(entry->id.size(), 42u);
  EXPECT_FALSE(entry->read);
  const std::string text = read_text_file(inbox_jsonl_path(store.employees_dir(), "emp-new"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Neither the title nor the summary holds a space, so one found here could only come from
  // spacing between JSON members.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The order of members is part of the format, and an absent optional is written as null instead
  // of being left out.
  const std::string expected =
      R"({"id":")" + entry->id + R"(","employeeId":"emp-new","kind":"error","title":"运行失败",)" +
      R"("summary":"boom","reportPath":null,"conversationId":"conv-1","read":false,)" +
      R"("catchupInfo":null,"createdAt":")" + format_rfc3339_z(entry->created_at) + "\"}\n";
  EXPECT_EQ(text, expected);
  auto listed = list_inbox_entries(inbox_jsonl_path(store.employees_dir(), "emp-new"), 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Equality includes created_at, so the time must not lose precision on its way through the file.
  EXPECT_EQ((*listed)[0], *entry);

  // A file where the employee's folder would go: the inbox cannot be opened.
  write_text_file(tmp.path() / "employees2" / "emp-x", "");
  // A directory under the inbox's own name makes the open fail although the employee's folder and
  // employee.json exist, so the error has to name the inbox path.
  fs::create_directories(tmp.path() / "employees2" / "emp-y" / "inbox.jsonl");
  write_text_file(tmp.path() / "employees2" / "emp-y" / "employee.json", R"({"id":"emp-y"})");
  InboxStore blocked(tmp.path() / "employees2");
  EXPECT_FALSE(append_inbox_entry(blocked, "emp-x", InboxEntryKind::Report, "t", {}, {}, {}, {}));
  auto refused = append_inbox_entry(blocked, "emp-y", InboxEntryKind::Report, "t", {}, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to open inbox: " + inbox_jsonl_path(blocked.employees_dir(), "emp-y").string());
}

TEST(InboxLines, ListingKeepsValidVisibleEntriesNewestFirst) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "e1" / "inbox.jsonl";
  // A missing file counts as an empty inbox, and reading must not create it.
  EXPECT_TRUE(list_inbox_entries(file, 10)->empty());
  EXPECT_FALSE(fs::exists(file));
  // same-1 and same-2 are one instant, 00:00:00.5 UTC, written with different offsets, so they
  // keep their file order; newer is one nanosecond later. A catchupInfo with the colon hides an
  // entry, one without it does not. `kind` may be a string or an object with a null value, and an
  // entry may also be an array of its members by position.
  const std::vector<std::string> lines = {
      line("old", "2026-01-01T00:00:00Z"),
      "",
      "   ",
      R"({"id": "broken")",
      line("same-1", "2026-01-02T00:00:00.5Z") + "\r",
      line("same-2", "2026-01-02T08:00:00.500+08:00"),
      line("newer", "2026-01-02T00:00:00.500000001Z", {{"extra", {{"nested", 1}}}}),
      line("hidden", "2026-02-01T00:00:00Z", {{"catchupInfo", "agenda-dingtalk-delivery:abc"}}),
      line("shown", "2026-01-01T00:00:01Z",
           {{"catchupInfo", "agenda-dingtalk-delivery"}, {"kind", "signal"}}),
      line("running", "2025-01-01T00:00:00Z", {{"kind", {{"running", nullptr}}}}),
      line("warning", "2026-01-01T00:00:00Z", {{"kind", "warning"}}),
      R"({"id":"no-read","employeeId":"e1","kind":"report","title":"t","createdAt":"2026-01-01T00:00:00Z"})",
      R"(["arr","e1","report","t",null,null,null,true,null,"2024-01-01T00:00:00Z"])",
      "\xFF\xFE",
      line("trailing", "2026-01-01T00:00:00Z") + " x",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_text_file(file, text);
  testing::ProcessLog log("app_lib::runtime::employee");
  auto listed = list_inbox_entries(file, 100);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(ids_of(*listed),
            (std::vector<std::string>{"newer", "same-1", "same-2", "shown", "old", "running", "arr"}));
  const std::string warning = "[InboxStore] parse error in " + file.string() + ": ";
  // Waits for at least four warnings, then demands exactly four: the blank lines, the hidden entry
  // and the line of invalid bytes add none with this prefix.
  ASSERT_TRUE(test::wait_until([&] { return log.messages_with(warning).size() >= 4; }));
  EXPECT_EQ(log.messages_with(warning).size(), 4u);  // broken, warning, no-read, trailing
  // The limit applies after sorting: newer is far from first in the file, yet it is the one
  // returned.
  EXPECT_EQ(ids_of(*list_inbox_entries(file, 1)), std::vector<std::string>{"newer"});
  EXPECT_TRUE(list_inbox_entries(file, 0)->empty());
  // The hiding rule is applied while a line is parsed, and the prefix is enough even with nothing
  // after the colon.
  EXPECT_FALSE(parse_inbox_line(
      file, line("hidden", "2026-02-01T00:00:00Z", {{"catchupInfo", "agenda-dingtalk-delivery:"}})));
}

TEST(InboxLines, ArchivedCheckAndSmallReaders) {
  testing::TempDir tmp;
  struct Case {
    std::string text;
    bool archived;
  };
  // Matching is case-sensitive and takes the string or the object form. A wrongly typed `name`
  // does not disturb the answer, while text after the JSON object makes it false.
  const std::vector<Case> cases = {
      {R"({"lifecycle":"archived"})", true},
      {R"({"lifecycle":{"archived":null},"name":5})", true},
      {R"({"lifecycle":"active"})", false},
      {R"({"lifecycle":"Archived"})", false},
      {R"({"lifecycle":"archived"} trailing)", false},
      {"not json", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = tmp.path() / std::to_string(i);
    write_text_file(folder / "employee.json", cases[i].text);
    EXPECT_EQ(read_employee_lifecycle(folder), cases[i].archived) << cases[i].text;
  }
  // A folder that is not there reads as not archived, not as an error.
  EXPECT_FALSE(read_employee_lifecycle(tmp.path() / "absent"));

  // A label is a bare string or the `label` member of an object. It is trimmed, and one that is
  // blank or not a string gives no value.
  EXPECT_EQ(read_label_field(json("  是 ")), "是");
  EXPECT_EQ(read_label_field(json{{"label", " ok "}, {"value", 1}}), "ok");
  EXPECT_EQ(read_label_field(json("   ")), std::nullopt);
  EXPECT_EQ(read_label_field(json{{"label", 3}}), std::nullopt);
  EXPECT_EQ(read_label_field(json(3)), std::nullopt);
  // Both the category and the conversation id must match; the next two checks break one of them at
  // a time.
  EXPECT_TRUE(
      is_conversation_diagnostics_entry("c1", json{{"category", "diagnostics"}, {"conversationId", "c1"}}));
  EXPECT_FALSE(
      is_conversation_diagnostics_entry("c1", json{{"category", "diagnostics"}, {"conversationId", "c2"}}));
  EXPECT_FALSE(
      is_conversation_diagnostics_entry("c1", json{{"category", "other"}, {"conversationId", "c1"}}));
  EXPECT_FALSE(is_conversation_diagnostics_entry("c1", json::array()));
  EXPECT_EQ(visit_inbox_query_field("employeeId"), InboxQueryField::EmployeeId);
  EXPECT_EQ(visit_inbox_query_field("limit"), InboxQueryField::Limit);
  EXPECT_EQ(visit_inbox_query_field("Limit"), InboxQueryField::Ignored);
}

}  // namespace
}  // namespace tarvo::runtime::employee
