// The schedule list's filter: the query keys, the order of the three filters and the text search with
// full Unicode lower-casing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "schedule_fixture.h"
#include "web_api/schedules/schedule_filter.h"

namespace tarvo::web_api::runs_test {
namespace {

// Sets only what these tests filter on, plus the id to tell the results apart. The defaults let
// the search test leave out organizer and status.
agenda::AgendaItem named(const std::string& id, const std::string& title, const std::string& prompt,
                         const std::string& organizer = "emp-1",
                         agenda::AgendaStatus status = agenda::AgendaStatus::Active) {
  agenda::AgendaItem item;
  item.id = id;
  item.title = title;
  item.prompt = prompt;
  item.organizer_employee_id = organizer;
  item.status = status;
  return item;
}

// Keeps the order of the items, so comparing with an expected list also checks that filtering
// doesn't reorder them.
std::vector<std::string> ids(const std::vector<agenda::AgendaItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// The filter lower-cases the search text and looks for it as a plain substring of the lower-cased
// title or prompt. A missing or an empty text keeps everything.
TEST(ScheduleFilter, SearchLowerCasesFullyAndLooksAtTitleThenPrompt) {
  const std::vector<agenda::AgendaItem> items = {
      named("a", "Weekly Report", "send it"),
      named("b", "日报", "summarise the WEEKLY numbers"),
      named("c", "ΟΔΟΣ", "plain"),
      named("d", "straße", "x"),
      named("e-weekly", "nothing", "here"),
      named("f", "two words", "no"),
  };
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> kept;
  };
  // "WEEKLY" finds a by its title and b by its prompt. "STRASSE" becomes "strasse", which does not
  // occur in "straße", while "STRAßE" does match. A single blank keeps the three items with a
  // space in either text.
  const std::vector<Case> cases = {
      {std::nullopt, {"a", "b", "c", "d", "e-weekly", "f"}},
      {"", {"a", "b", "c", "d", "e-weekly", "f"}},
      {"WEEKLY", {"a", "b"}},          // the id is never searched
      {"οδος", {"c"}},                 // capital sigma at the end lower-cases to the final form
      {"ΟΔΟΣ", {"c"}},
      {"STRASSE", {}},                 // lower-casing, not case folding
      {"STRAßE", {"d"}},
      {" ", {"a", "b", "f"}},          // not trimmed
      {"o w", {"f"}},
  };
  for (const auto& c : cases) {
    ItemFilter filter;
    filter.search = c.search;
    EXPECT_EQ(ids(schedule_filter(items, filter)), c.kept) << c.search.value_or("<none>");
  }
  // Called directly, the match lower-cases the item's texts but not the term; schedule_filter has
  // to do that beforehand.
  EXPECT_TRUE(schedule_search_matches("report", items[0]));
  EXPECT_FALSE(schedule_search_matches("Report", items[0]));  // the term comes lower-cased
}

// The filters narrow the list one after another, and an item must pass each one that is given.
TEST(ScheduleFilter, StatusThenOrganizerThenSearchEachKeepingTheOrder) {
  const std::vector<agenda::AgendaItem> items = {
      named("a", "x", "p", "emp-1", agenda::AgendaStatus::Paused),
      named("b", "x", "p", "", agenda::AgendaStatus::Active),
      named("c", "y", "p", "emp-1", agenda::AgendaStatus::Active),
      named("d", "x", "p", "emp-1", agenda::AgendaStatus::Cancelled),
  };
  struct Case {
    ScheduleListQuery query;
    std::vector<std::string> kept;
  };
  // In the last case the statuses leave a, b and c, the organizer drops b, and the search for "x"
  // drops c, so a remains. An empty organizer is a real value that keeps items without one, unlike
  // an empty search text.
  const std::vector<Case> cases = {
      {{"paused", std::nullopt, std::nullopt}, {"a"}},
      {{"active,cancelled", std::nullopt, std::nullopt}, {"b", "c", "d"}},
      {{"", std::nullopt, std::nullopt}, {}},  // an empty list keeps nothing
      {{std::nullopt, "", std::nullopt}, {"b"}},
      {{std::nullopt, "emp-1 ", std::nullopt}, {}},  // byte for byte
      {{"active,paused", "emp-1", "x"}, {"a"}},
  };
  for (const auto& c : cases) {
    auto filter = item_filter_from_query(c.query);
    ASSERT_TRUE(filter) << filter.error().message();
    EXPECT_EQ(ids(schedule_filter(items, *filter)), c.kept)
        << c.query.status_in.value_or("-") << "|" << c.query.employee_id.value_or("-");
  }
  // One unknown name refuses the whole query, even beside a valid one.
  auto refused = item_filter_from_query({"active,done", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unknown variant `done`, expected one of `active`"), std::string::npos)
      << refused.error().message();
}

// Runs the filter through the live route, where a query that cannot be read gets 400 and a
// readable one with an unknown status gets 422.
TEST(ScheduleFilter, TheQueryKeysOfTheListRoute) {
  ScheduleFixture f;
  f.seed("agenda-1");
  struct Case {
    std::string query;
    int status;
    std::size_t count;
  };
  // A known key given twice is refused even when both values are equal, while unknown keys may
  // repeat. The encoded search is 日, the first character of the seeded item's title.
  const std::vector<Case> cases = {
      {"?Search=zzz", 200, 1},           // another key, skipped
      {"?search=zzz&other=1&other=2", 200, 0},
      {"?search=a&search=b", 400, 0},
      {"?employeeId=emp-1&employeeId=emp-1", 400, 0},
      {"?search=%E6%97%A5", 200, 1},
      {"?statusIn=done", 422, 0},
  };
  for (const auto& c : cases) {
    auto r = f.h_.get("/api/v1/schedules" + c.query);
    EXPECT_EQ(r.head.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      // Finding the text at position 0 makes this a check of the beginning only; the rest of the
      // message is left open.
      EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body).size(), c.count) << c.query;
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
