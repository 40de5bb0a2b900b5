// update_agenda_item, cancel_agenda_item and skip_occurrence: own items only, refusals that leave the file
// as it was, and what each change writes.
#include "agenda_fixture.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {
namespace {

using AgendaChanges = AgendaFixture;

// A fixed stamp well in the past, so a test can tell a moved updatedAt from one that was kept.
const ra::UtcTime kLongAgo = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);

// A valid rule that never ends. Tests copy it and change one key to get a refused or a monthly
// rule.
json daily_rule() { return json{{"freq", "daily"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}}; }

TEST_F(AgendaChanges, AnotherEmployeesItemIsNeitherChangedNorListed) {
  // Planted straight into storage under another employee, since the tools act for the fixture's
  // own employee.
  plant("theirs", kOtherEmployee, kLongAgo, ra::AgendaStatus::Active, true);
  const std::string before = item_bytes("theirs");
  // If this were empty, the byte comparisons below could hold without an item being there at all.
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* tool;
    json input;
    const char* error;
  };
  // Ownership is judged before the requested change: "cancelled" is not a status that update
  // accepts, yet here the answer is the permission error and not the validation one. The skip row
  // passes a well-formed time so that parsing cannot fail first.
  const std::vector<Case> cases = {
      {"update_agenda_item", json{{"id", "theirs"}, {"title", "mine now"}, {"status", "paused"}},
       "permission denied: can only update own agenda items"},
      {"update_agenda_item", json{{"id", "theirs"}, {"status", "cancelled"}},
       "permission denied: can only update own agenda items"},
      {"cancel_agenda_item", json{{"id", "theirs"}}, "permission denied: can only cancel own agenda items"},
      {"skip_occurrence", json{{"id", "theirs"}, {"at", z(now_seconds())}},
       "permission denied: can only skip own agenda items"},
  };
  for (const auto& c : cases) {
    auto result = call(c.tool, c.input);
    ASSERT_FALSE(result) << c.tool;
    EXPECT_TRUE(std::holds_alternative<tool_error::PermissionDenied>(result.error()));
    EXPECT_EQ(tool_error_text(result.error()), c.error);
    EXPECT_EQ(item_bytes("theirs"), before) << c.tool;
  }
  // The item is on disk, but the listing leaves it out without an error.
  EXPECT_EQ(data("list_agenda_items", json::object()), json::array());
}

TEST_F(AgendaChanges, FirstStepsRefuseBeforeTheItemIsRead) {
  struct Case {
    const char* tool;
    json input;
    std::string error;
  };
  // The rows pin the order of the checks. Required inputs come first, and an id that is not a
  // string counts as missing. Then `at` is parsed, so "tomorrow" fails on its text although the
  // item "nope" does not exist either. Only after that is the item looked up, where "a/b" is
  // refused as an id instead of being reported as not found.
  const std::vector<Case> cases = {
      {"update_agenda_item", json{{"title", "t"}},
       "input validation error for tool 'update_agenda_item': missing 'id'"},
      {"cancel_agenda_item", json{{"id", 5}},
       "input validation error for tool 'cancel_agenda_item': missing 'id'"},
      {"skip_occurrence", json{{"id", "nope"}},
       "input validation error for tool 'skip_occurrence': missing 'at'"},
      {"skip_occurrence", json{{"id", "nope"}, {"at", "tomorrow"}},
       "tool execution failed: at parse: input contains invalid characters"},
      {"update_agenda_item", json{{"id", "nope"}}, "tool execution failed: agenda item not found: nope"},
      {"cancel_agenda_item", json{{"id", "nope"}}, "tool execution failed: agenda item not found: nope"},
      {"skip_occurrence", json{{"id", "a/b"}, {"at", "2026-05-07T01:00:00Z"}},
       "tool execution failed: invalid agenda item id: a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.tool, c.input), c.error) << c.tool << " " << c.input.dump();
  // No refused call may leave a new file behind.
  EXPECT_TRUE(item_files().empty());
}

TEST_F(AgendaChanges, UpdateChangesOnlyWhatItNamesAndRestampsTheItem) {
  const ra::AgendaItem planted = plant("mine", kEmployee, kLongAgo, ra::AgendaStatus::Active, true);
  const std::string before = item_bytes("mine");

  // Refusals leave the file byte for byte.
  struct Refusal {
    json change;
    std::string error;
  };
  // This rule reads without trouble and is refused afterwards by a constraint, whereas the
  // "hourly" one below already fails while being read.
  json by_day = daily_rule();
  by_day["byDay"] = json::array({"mon"});
  // An empty status still counts as given, so it is refused and not ignored. In the last row the
  // title is fine but the rule is not, and the byte comparison shows that the title is not saved
  // alone.
  const std::vector<Refusal> refusals = {
      {json{{"status", "cancelled"}},
       "input validation error for tool 'update_agenda_item': status only supports active|paused, got "
       "'cancelled'"},
      {json{{"status", ""}},
       "input validation error for tool 'update_agenda_item': status only supports active|paused, got ''"},
      {json{{"rule", by_day}},
       "tool execution failed: phase1 constraint: rule.by_day / by_month_day must be empty"},
      {json{{"rule", {{"freq", "hourly"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}}}},
       "tool execution failed: rule: "},
      {json{{"title", "x"}, {"rule", json::array()}}, "tool execution failed: rule: "},
  };
  for (const auto& r : refusals) {
    json input = r.change;
    input["id"] = "mine";
    const std::string text = failure("update_agenda_item", input);
    // The size check demands some detail after the prefix, so a bare "rule: " would fail.
    if (r.error.ends_with(": "))
      EXPECT_TRUE(text.starts_with(r.error) && text.size() > r.error.size()) << text;
    else
      EXPECT_EQ(text, r.error);
    EXPECT_EQ(item_bytes("mine"), before) << input.dump();
  }

  // Only the id: every field kept, updatedAt moved, nextFireAt recomputed.
  json same = data("update_agenda_item", json{{"id", "mine"}, {"title", 42}, {"status", 1}});
  // The 42 and the 1 sent as title and status are not strings. They are passed over as if absent,
  // without an error.
  EXPECT_EQ(same["title"], planted.title);
  EXPECT_EQ(same["prompt"], planted.prompt);
  EXPECT_EQ(same["status"], "active");
  EXPECT_EQ(same["rule"], ra::agenda_item_to_value(planted)["rule"]);
  // This compares text, which works because UTC stamps of one ISO 8601 form sort in time order.
  EXPECT_GT(std::string(same["updatedAt"]), z(kLongAgo));
  EXPECT_EQ(same["nextFireAt"], z(planted.start_at));
  EXPECT_EQ(same["createdAt"], z(kLongAgo));

  json paused = data("update_agenda_item",
                     json{{"id", "mine"}, {"status", "paused"}, {"title", "T2"}, {"prompt", "P2"}});
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["title"], "T2");
  EXPECT_EQ(paused["prompt"], "P2");
  // What the answer shows is what the file holds.
  auto stored = ra::deserialize_AgendaItem(item_bytes("mine"));
  // Reads the item back from disk and renders it with the shared converter, so an answer built
  // from values that were never saved would not match.
  ASSERT_TRUE(stored);
  EXPECT_EQ(ra::agenda_item_to_value(*stored), paused);
}

TEST_F(AgendaChanges, ActiveRevivesACancelledItemAndRulesFollowAtOnce) {
  // Started 40 days ago: daily fires within the day, monthly some 20 days out.
  const ra::UtcTime start = now_seconds() - std::chrono::hours(24 * 40) + std::chrono::hours(1);
  json created = data("create_agenda_item",
                      json{{"title", "t"}, {"prompt", "p"}, {"start_at", z(start)}, {"rule", daily_rule()}});
  const std::string id = created["id"];
  // Time left until the next firing, measured from the moment of the call. A null nextFireAt
  // cannot be converted to a string, so use it only on an item that has one.
  const auto next_in = [&](const json& item) { return at(std::string(item["nextFireAt"])) - now_seconds(); };
  // Forty daily steps from the start land one hour from now, so the value is about one hour, well
  // under the limit.
  EXPECT_LE(next_in(created), std::chrono::hours(24));

  EXPECT_EQ(data("cancel_agenda_item", json{{"id", id}})["status"], "cancelled");
  json revived = data("update_agenda_item", json{{"id", id}, {"status", "active"}});
  EXPECT_EQ(revived["status"], "active");
  // Cancelling clears the next fire time, so setting the item active again has to compute a new
  // one and not just change the status.
  ASSERT_NE(revived["nextFireAt"], nullptr);

  json monthly = daily_rule();
  monthly["freq"] = "monthly";
  json moved = data("update_agenda_item", json{{"id", id}, {"rule", monthly}});
  EXPECT_EQ(moved["rule"]["freq"], "monthly");
  // The second monthly step falls 59 to 62 days after the start, which is 19 to 22 days from now.
  // More than 15 days therefore proves that the new rule was used at once, as the daily one would
  // give about an hour.
  EXPECT_GT(next_in(moved), std::chrono::hours(24 * 15));
  // Changing the rule keeps the original start, from which the instants are still counted.
  EXPECT_EQ(moved["startAt"], z(start));

  // A null rule makes it one-shot: its start is past, so it has no next fire time.
  json one_shot = data("update_agenda_item", json{{"id", id}, {"rule", nullptr}});
  EXPECT_EQ(one_shot["rule"], nullptr);
  EXPECT_EQ(one_shot["nextFireAt"], nullptr);
}

TEST_F(AgendaChanges, ARuleWithSkipDatesCannotBeRemoved) {
  const ra::UtcTime start = now_seconds() + std::chrono::hours(1);
  json created = data("create_agenda_item",
                      json{{"title", "t"}, {"prompt", "p"}, {"start_at", z(start)}, {"rule", daily_rule()}});
  const std::string id = created["id"];
  // The start is the rule's first instant, so this stores one skip date on the item.
  ASSERT_TRUE(call("skip_occurrence", json{{"id", id}, {"at", z(start)}}));
  const std::string before = item_bytes(id);
  // Dropping the rule would leave that skip date with nothing to apply to. The update is refused
  // as a whole, and the dates are not quietly cleared.
  EXPECT_EQ(failure("update_agenda_item", json{{"id", id}, {"rule", nullptr}}),
            "tool execution failed: phase1 constraint: skip_dates only valid when rule is Some");
  EXPECT_EQ(item_bytes(id), before);
}

TEST_F(AgendaChanges, CancelAnswersIdAndStatusAndMayBeRepeated) {
  json created =
      data("create_agenda_item",
           json{{"title", "t"}, {"prompt", "p"}, {"start_at", z(now_seconds() + std::chrono::hours(1))}});
  const std::string id = created["id"];
  // The second round cancels an item that is already cancelled and must get the same answer, not
  // an error.
  for (int round = 0; round < 2; ++round) {
    auto result = call("cancel_agenda_item", json{{"id", id}});
    ASSERT_TRUE(result) << tool_error_text(result.error());
    // Compared as raw text, so indent, key order and the absence of other fields are all fixed.
    EXPECT_EQ(result->content, "{\n  \"id\": \"" + id + "\",\n  \"status\": \"cancelled\"\n}");
    auto stored = ra::deserialize_AgendaItem(item_bytes(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, ra::AgendaStatus::Cancelled);
    // A cancelled item keeps its file but has no next fire time, even though its start is still an
    // hour ahead.
    EXPECT_FALSE(stored->next_fire_at);
  }
}

TEST_F(AgendaChanges, SkippingTheNextInstantMovesItAndIsListedOnce) {
  const ra::UtcTime start = now_seconds() + std::chrono::hours(1);
  json one_shot = data("create_agenda_item", json{{"title", "t"}, {"prompt", "p"}, {"start_at", z(start)}});
  const std::string once = item_bytes(one_shot["id"]);
  // Without a rule there is no series to skip from, so the call is refused even for the item's own
  // start, and the file stays as it was.
  EXPECT_EQ(failure("skip_occurrence", json{{"id", one_shot["id"]}, {"at", z(start)}}),
            "tool execution failed: skip_dates only valid when rule is Some");
  EXPECT_EQ(item_bytes(one_shot["id"]), once);

  json daily = data("create_agenda_item",
                    json{{"title", "t"}, {"prompt", "p"}, {"start_at", z(start)}, {"rule", daily_rule()}});
  EXPECT_EQ(daily["nextFireAt"], z(start));
  // The second round skips the same instant again. The list still holds one date, and the next
  // firing stays at start + 24 h instead of moving on another day.
  for (int round = 0; round < 2; ++round) {
    json skipped = data("skip_occurrence", json{{"id", daily["id"]}, {"at", z(start)}});
    EXPECT_EQ(skipped["skipDates"], json::array({z(start)}));
    EXPECT_EQ(skipped["nextFireAt"], z(start + std::chrono::hours(24)));
  }
  // An instant that is no planned one is kept and changes no firing.
  json odd = data("skip_occurrence", json{{"id", daily["id"]}, {"at", z(start + std::chrono::minutes(7))}});
  // The two dates are the start and start + 7 min. The second matches no daily instant, so the
  // next firing stays where the first skip put it.
  EXPECT_EQ(odd["skipDates"].size(), 2u);
  EXPECT_EQ(odd["nextFireAt"], z(start + std::chrono::hours(24)));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agenda::testing
