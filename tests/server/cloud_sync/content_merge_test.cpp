// The three-way merge of items changed on both sides: JSON members and participants, numbers by kind,
// texts line by line, and the bounded read of the versions.
#include "server/cloud_sync/content_merge.h"

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

// Three versions and the expected merge ("conflict", "absent" or the value's text).
struct Row {
  const char* base;
  const char* local;
  const char* remote;
  std::string merged;
};

std::string outcome(const MergeResult& r) {
  if (r.kind == MergeResult::Kind::Conflict) return "conflict";
  if (r.kind == MergeResult::Kind::Absent) return "absent";
  return r.value.dump();
}

TEST(Merge3Json, MemberRows) {
  const Row rows[] = {
      {R"({"a":1})", R"({"a":2})", R"({"a":1})", R"({"a":2})"},
      {R"({"a":1})", R"({"a":2})", R"({"a":3})", "conflict"},
      {R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":2})", R"({"a":2,"b":2})"},
      {R"({"a":1})", R"({})", R"({"a":1})", R"({})"},
      {R"({"a":1})", R"({})", R"({"a":5})", "conflict"},
      {R"({})", R"({"c":1})", R"({"c":1})", R"({"c":1})"},
      {R"({})", R"({"c":1})", R"({"c":2})", "conflict"},
      {R"({"x":[1]})", R"({"x":[2]})", R"({"x":[3]})", "conflict"},
      {R"({"a":1})", R"({"a":1.0})", R"({"a":2})", "conflict"},
      {R"({"a":{"z":1,"y":1}})", R"({"a":{"z":2,"y":1}})", R"({"a":{"z":1,"y":3}})",
       R"({"a":{"y":3,"z":2}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " " + row.local + " " + row.remote);
    const json b = json::parse(row.base), l = json::parse(row.local), r = json::parse(row.remote);
    EXPECT_EQ(outcome(merge3_json(&b, &l, &r)), row.merged);
  }
  EXPECT_FALSE(json_values_equal(json(1), json(1.0)));
  EXPECT_TRUE(json_values_equal(json(1), json(1u)));
  EXPECT_FALSE(json_values_equal(json(std::nan("")), json(std::nan(""))));
}

TEST(Merge3Json, ParticipantRows) {
  const Row rows[] = {
      {R"([{"employeeId":"e1","role":"x"}])", R"([{"employeeId":"e1","role":"y"}])",
       R"([{"employeeId":"e1","role":"x"},{"personaId":"p2"}])",
       R"([{"employeeId":"e1","role":"y"},{"personaId":"p2"}])"},
      {R"([{"employeeId":"e1"},{"employeeId":"e2"}])", R"([{"employeeId":"e1"}])",
       R"([{"employeeId":"e1","r":1},{"employeeId":"e2"}])", R"([{"employeeId":"e1","r":1}])"},
      {R"([{"employeeId":"e1"},{"employeeId":"e2"}])", R"([{"employeeId":"e1"}])",
       R"([{"employeeId":"e1"},{"employeeId":"e2","r":1}])", "conflict"},
      {R"([{"employeeId":"e1"}])", R"([{"employeeId":"e1"},{"employeeId":"e1","r":2}])",
       R"([{"employeeId":"e3"}])", "conflict"},
      {R"([{"employeeId":1}])", R"([{"employeeId":1,"r":2}])", R"([{"employeeId":1,"r":3}])", "conflict"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.local);
    const json b = {{"participants", json::parse(row.base)}};
    const json l = {{"participants", json::parse(row.local)}};
    const json r = {{"participants", json::parse(row.remote)}};
    const MergeResult merged = merge3_json(&b, &l, &r);
    EXPECT_EQ(merged.kind == MergeResult::Kind::Value ? merged.value["participants"].dump() : outcome(merged),
              row.merged);
  }
}

TEST(LineMerge, RegionRows) {
  struct Row {
    std::string base;
    std::string local;
    std::string remote;
    std::optional<std::string> merged;
  };
  const Row rows[] = {
      {"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n"},
      {"a\nb\nc\n", "a\nB\nc\n", "a\nX\nc\n", std::nullopt},
      {"a\nb\nc\n", "a\nb\nb2\nc\n", "A\nb\nc\n", "A\nb\nb2\nc\n"},
      {"a\nb\nc\n", "a\nb1\nb2\nc\n", "a\nB\nc\n", std::nullopt},
      // A remote insertion where the local side deleted: both regions start at line 1, the remote first.
      {"a\nb\nc\n", "a\nc\n", "a\nx\nb\nc\n", "a\nx\nc\n"},
      // Two insertions at one place: the order is unknowable.
      {"a\nb\n", "a\nb\nl\n", "a\nb\nr1\nr2\n", std::nullopt},
      {"a\xff\n", "b\n", "c\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.local + "|" + row.remote);
    EXPECT_EQ(merge_text_lines(row.base, row.local, row.remote), row.merged);
  }
  EXPECT_EQ(merge_item_content("x", "x", "remote"), "remote");
  EXPECT_EQ(merge_item_content("x", "local", "x"), "local");
  EXPECT_EQ(merge_item_content(R"({"a":1,"b":1})", R"({"b":1,"a":2})", R"({"a":1,"b":2})"),
            R"({"a":2,"b":2})");
}

TEST(LineMerge, BoundedRead) {
  const tarvo::testing::TempDir dir;
  tarvo::testing::write_text_file(dir.path() / "f", "12345");
  EXPECT_EQ(read_file_within_limit(dir.path() / "f", 5), "12345");
  EXPECT_EQ(read_file_within_limit(dir.path() / "f", 4), std::nullopt);
  EXPECT_EQ(read_file_within_limit(dir.path() / "missing", 5), std::nullopt);
  EXPECT_EQ(merge_limit("memory"), 16777216u);
  EXPECT_EQ(merge_limit("conversation"), 67108864u);
  EXPECT_EQ(merge_limit("employee"), 4194304u);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
