// A schedule's firing state is no edit: a firing on one device (its count, its completion, its stamp)
// against an edit or the same firing learnt from the lease on the other combines to the furthest state,
// without a conflict copy; two real edits of one member still conflict.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/cloud_sync/content_merge.h"

namespace tarvo::server::cloud_sync {
namespace {

using json = nlohmann::json;

json schedule(json changes) {
  json item = {{"id", "s1"},
               {"title", "日报"},
               {"prompt", "写日报"},
               {"status", "active"},
               {"occurrenceCount", 0},
               {"skipDates", json::array()},
               {"updatedAt", "2027-01-02T09:00:00Z"}};
  item.update(changes);
  return item;
}

TEST(FiringStateConverges, AFiringAgainstAnEditOrTheSameFiringCombines) {
  struct Row {
    const char* name;
    json local;
    json remote;
    std::optional<json> merged;  // none: a conflict
  };
  const Row rows[] = {
      {"a firing here, a title edit there",
       {{"occurrenceCount", 1}, {"updatedAt", "2027-01-02T10:00:00.5Z"}},
       {{"title", "日报（改）"}, {"updatedAt", "2027-01-02T10:00:07Z"}},
       json{{"occurrenceCount", 1}, {"title", "日报（改）"}, {"updatedAt", "2027-01-02T10:00:07Z"}}},
      {"a one-shot completed there, learnt from the lease here a moment later",
       {{"occurrenceCount", 1}, {"status", "completed"}, {"updatedAt", "2027-01-02T11:00:00.123Z"}},
       {{"occurrenceCount", 1}, {"status", "completed"}, {"updatedAt", "2027-01-02T10:00:01Z"}},
       json{{"occurrenceCount", 1}, {"status", "completed"}, {"updatedAt", "2027-01-02T11:00:00.123Z"}}},
      {"completed there, paused here: it stays finished",
       {{"status", "paused"}, {"updatedAt", "2027-01-02T10:00:09Z"}},
       {{"occurrenceCount", 1}, {"status", "completed"}, {"updatedAt", "2027-01-02T10:00:01Z"}},
       json{{"occurrenceCount", 1}, {"status", "completed"}, {"updatedAt", "2027-01-02T10:00:09Z"}}},
      {"two firings there, one learnt here",
       {{"occurrenceCount", 1}, {"updatedAt", "2027-01-02T10:00:03Z"}},
       {{"occurrenceCount", 2}, {"updatedAt", "2027-01-02T10:00:02Z"}},
       json{{"occurrenceCount", 2}, {"updatedAt", "2027-01-02T10:00:03Z"}}},
      {"the title edited on both",
       {{"title", "甲"}, {"updatedAt", "2027-01-02T10:00:03Z"}},
       {{"title", "乙"}, {"updatedAt", "2027-01-02T10:00:02Z"}},
       std::nullopt},
  };
  const std::string base = schedule(json::object()).dump();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto merged = merge_item_content(base, schedule(row.local).dump(), schedule(row.remote).dump());
    ASSERT_EQ(merged.has_value(), row.merged.has_value()) << merged.value_or("(conflict)");
    if (!merged) continue;
    EXPECT_EQ(json::parse(*merged), schedule(*row.merged));
  }
}

// Nested members of the same names are content like any other: only a record's own firing state combines.
TEST(FiringStateConverges, OnlyTheRecordsOwnMembersCombine) {
  const json base = {{"id", "c"}, {"run", {{"status", "active"}, {"updatedAt", "2027-01-02T09:00:00Z"}}}};
  json local = base;
  local["run"]["status"] = "completed";
  json remote = base;
  remote["run"]["status"] = "paused";
  EXPECT_FALSE(merge_item_content(base.dump(), local.dump(), remote.dump()));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
