// list_agenda_items and list_agenda_occurrences: own items only, newest change first, with filters and
// limits that fall back instead of failing; the past firings of one own item.
#include "agenda_fixture.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {
namespace {

using AgendaListing = AgendaFixture;

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["id"]);
  return out;
}

TEST_F(AgendaListing, NoItemsFolderAnswersAnEmptyList) {
  auto result = call("list_agenda_items", json::object());
  ASSERT_TRUE(result) << tool_error_text(result.error());
  EXPECT_EQ(result->content, "[]");
  EXPECT_EQ(result->data, json::array());
}

TEST_F(AgendaListing, OwnItemsNewestChangeFirstUpToTheLimit) {
  // The planting order differs from the expected order, and so does the alphabetical order of the
  // ids, so only sorting by change time can pass. The other employee's item is the newest: if the
  // limit were applied before the owner filter, it would use up one of the two places when the
  // limit is 2.
  plant("ten", kEmployee, at("2026-05-07T10:00:00Z"));
  plant("twelve", kEmployee, at("2026-05-07T12:00:00Z"));
  plant("eleven", kEmployee, at("2026-05-07T11:00:00Z"));
  plant("theirs", kOtherEmployee, at("2026-05-07T13:00:00Z"));
  const std::vector<std::string> all = {"twelve", "eleven", "ten"};
  struct Case {
    json input;
    std::vector<std::string> ids;
  };
  // Zero is a real limit and gives an empty list. A negative, fractional, text or null limit is
  // ignored, the largest 64-bit value must not wrap round to a small one, and an input that is not
  // an object counts as one without filters.
  const std::vector<Case> cases = {
      {json::object(), all},
      {json{{"limit", 2}}, {"twelve", "eleven"}},
      {json{{"limit", 0}}, {}},
      {json{{"limit", -1}}, all},
      {json{{"limit", 2.5}}, all},
      {json{{"limit", "2"}}, all},
      {json{{"limit", nullptr}}, all},
      {json{{"limit", std::numeric_limits<std::uint64_t>::max()}}, all},
      {json::array(), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    json items = data("list_agenda_items", c.input);
    EXPECT_EQ(ids_of(items), c.ids);
    for (const auto& item : items) EXPECT_EQ(item.size(), 17u);
  }
  EXPECT_EQ(call("list_agenda_items", json{{"limit", 0}})->content, "[]");
}

TEST_F(AgendaListing, AStatusFilterThatCannotBeReadIsDroppedAsAWhole) {
  // The change times fall by an hour from item to item, which fixes the order as a, p, c, d
  // whenever no filter applies.
  plant("a", kEmployee, at("2026-05-07T05:00:00Z"), ra::AgendaStatus::Active);
  plant("p", kEmployee, at("2026-05-07T04:00:00Z"), ra::AgendaStatus::Paused);
  plant("c", kEmployee, at("2026-05-07T03:00:00Z"), ra::AgendaStatus::Cancelled);
  plant("d", kEmployee, at("2026-05-07T02:00:00Z"), ra::AgendaStatus::Completed);
  plant("theirs", kOtherEmployee, at("2026-05-07T06:00:00Z"), ra::AgendaStatus::Active);
  const std::vector<std::string> all = {"a", "p", "c", "d"};
  struct Case {
    json status_in;
    std::vector<std::string> ids;
  };
  // An empty array is a readable filter that matches nothing. One unknown name spoils the whole
  // filter: "active" with "bogus" gives all four items, not just "a". Names must match in case, so
  // "Active" is unknown as well.
  const std::vector<Case> cases = {
      {json{"active", "paused"}, {"a", "p"}},
      {json::array({"cancelled"}), {"c"}},
      {json::array(), {}},
      {json{"active", "bogus"}, all},
      {json("active"), all},
      {json::array({1}), all},
      {json::array({"Active"}), all},
      {json(nullptr), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_in.dump());
    // The other employee's active item stays out even when the filter is dropped, because
    // ownership does not depend on it.
    EXPECT_EQ(ids_of(data("list_agenda_items", json{{"status_in", c.status_in}})), c.ids);
  }
}

// Builds a firing whose planned, actual and start times are equal. A finished one ends a minute
// later as failed with a summary; otherwise these fields stay unset and are listed as null.
ra::Occurrence occurrence(std::string id, std::string item, ra::UtcTime fired, bool finished) {
  ra::Occurrence o;
  o.id = std::move(id);
  o.agenda_item_id = std::move(item);
  o.fired_at = fired;
  o.planned_fire_at = fired;
  o.started_at = fired;
  if (finished) {
    o.finished_at = ra::AgendaTime(fired + std::chrono::minutes(1));
    o.status = ra::OccurrenceStatus::Failed;
    o.error_summary = "boom";
  }
  o.primary_employee_id = kEmployee;
  o.conversation_id = "conv-9";
  o.session_id = "conv-9";
  o.run_id = "run-9";
  return o;
}

TEST_F(AgendaListing, OccurrencesOfOwnItemsOnlyNewestFirstWithEveryKey) {
  plant("mine", kEmployee, at("2026-05-07T05:00:00Z"), ra::AgendaStatus::Active, true);
  // An own item that never gets a firing, to tell an empty history from a refusal.
  plant("quiet", kEmployee, at("2026-05-07T05:00:00Z"));
  plant("theirs", kOtherEmployee, at("2026-05-07T05:00:00Z"));
  ASSERT_TRUE(
      ra::append_agenda_occurrence(store(), occurrence("o1", "mine", at("2026-05-01T01:00:00Z"), true)));
  ASSERT_TRUE(
      ra::append_agenda_occurrence(store(), occurrence("o2", "mine", at("2026-05-02T01:00:00Z"), false)));
  ASSERT_TRUE(
      ra::append_agenda_occurrence(store(), occurrence("t1", "theirs", at("2026-05-02T01:00:00Z"), true)));

  json listed = data("list_agenda_occurrences", json{{"agenda_item_id", "mine"}});
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"o2", "o1"}));
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agendaItemId", "conversationId", "errorSummary", "finishedAt",
                                            "firedAt", "id", "plannedFireAt", "primaryEmployeeId", "runId",
                                            "sessionId", "startedAt", "status", "triggerSource"}));
  // The first entry is o2, the unfinished firing: its keys are present with null instead of being
  // left out.
  EXPECT_EQ(listed[0]["finishedAt"], nullptr);
  EXPECT_EQ(listed[0]["errorSummary"], nullptr);
  EXPECT_EQ(listed[1]["errorSummary"], "boom");
  // The limit counts from the newest firing, so 1 leaves o2. A negative limit is ignored and both
  // come back.
  EXPECT_EQ(ids_of(data("list_agenda_occurrences", json{{"agenda_item_id", "mine"}, {"limit", 1}})),
            std::vector<std::string>{"o2"});
  EXPECT_EQ(ids_of(data("list_agenda_occurrences", json{{"agenda_item_id", "mine"}, {"limit", -1}})).size(),
            2u);
  EXPECT_EQ(call("list_agenda_occurrences", json{{"agenda_item_id", "quiet"}})->content, "[]");

  struct Case {
    json input;
    std::string error;
  };
  // Another employee's item and an unknown id get different messages. The id ".." is refused as
  // invalid rather than reported as not found, and an id of the wrong type is treated as missing.
  const std::vector<Case> refusals = {
      {json{{"agenda_item_id", "theirs"}}, "permission denied: can only list own agenda occurrences"},
      {json{{"agenda_item_id", "nope"}}, "tool execution failed: agenda item not found: nope"},
      {json{{"agenda_item_id", ".."}}, "tool execution failed: invalid agenda item id: .."},
      {json{{"agenda_item_id", 3}},
       "input validation error for tool 'list_agenda_occurrences': missing 'agenda_item_id'"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(failure("list_agenda_occurrences", c.input), c.error) << c.input.dump();
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agenda::testing
