// create_agenda_item: what a new item holds, what the call refuses before anything is written, and the
// workspace a stored item may name.
#include <set>

#include "agenda_fixture.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {
namespace {

using AgendaCreate = AgendaFixture;

// `t` written with the offset +08:00.
std::string in_shanghai(ra::UtcTime t) {
  // Moves the instant 8 hours on, prints it as UTC, then swaps the final Z for the offset.
  // 01:00:00Z becomes 09:00:00Z and then 09:00:00+08:00, which names the same instant again.
  std::string text = format_rfc3339_z(t + std::chrono::hours(8));
  text.pop_back();
  return text + "+08:00";
}

// Holds just the three fields the call requires. Tests lay further keys over it, so a later
// "title" or "start_at" replaces the value given here.
json minimal(std::string start_at) {
  return json{{"title", "t"}, {"prompt", "p"}, {"start_at", std::move(start_at)}};
}

TEST_F(AgendaCreate, AMinimalCallStoresAOneShotItemWithEveryKey) {
  // Whole seconds keep a fraction out of the printed text, so the strings compared below can match
  // exactly.
  const ra::UtcTime start = now_seconds() + std::chrono::hours(1);
  auto result = call("create_agenda_item", minimal(in_shanghai(start)));
  ASSERT_TRUE(result) << tool_error_text(result.error());
  const json& item = result->data;
  EXPECT_EQ(result->content, item.dump(2));

  // A json object iterates its keys in sorted order, so this one comparison covers both the set of
  // keys and their order. Fields without a value must still be present, as null or empty, or the
  // list comes out short.
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "dingtalkDeliveryEnabled", "id", "nextFireAt",
                                            "occurrenceCount", "organizerEmployeeId", "overrideOf",
                                            "participants", "permissionMode", "prompt", "rule", "skipDates",
                                            "startAt", "status", "timezone", "title", "updatedAt",
                                            "workspacePath"}));
  // The printed text lists them in that order too.
  EXPECT_LT(result->content.find("\"createdAt\""), result->content.find("\"dingtalkDeliveryEnabled\""));
  EXPECT_LT(result->content.find("\"updatedAt\""), result->content.find("\"workspacePath\""));

  const std::string id = item["id"];
  // The prefix "agenda-" takes 7 of the 43 characters, which leaves 36 for the part that tells
  // items apart.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(id.starts_with("agenda-"));
  EXPECT_EQ(item_files(), std::vector<std::string>{id + ".json"});
  // The start went in with +08:00 and comes back in UTC with Z. As it lies an hour ahead, it is
  // also the next firing.
  EXPECT_EQ(item["startAt"], z(start));
  EXPECT_EQ(item["nextFireAt"], z(start));
  EXPECT_EQ(item["timezone"], "Asia/Shanghai");
  EXPECT_EQ(item["rule"], nullptr);
  EXPECT_EQ(item["workspacePath"], nullptr);
  EXPECT_EQ(item["overrideOf"], nullptr);
  EXPECT_EQ(item["skipDates"], json::array());
  EXPECT_EQ(item["occurrenceCount"], 0);
  EXPECT_EQ(item["dingtalkDeliveryEnabled"], false);
  EXPECT_EQ(item["status"], "active");
  EXPECT_EQ(item["organizerEmployeeId"], kEmployee);
  // Stops the test here if the list is empty, because the next lines index its first entry.
  ASSERT_EQ(item["participants"].size(), 1u);
  EXPECT_EQ(item["participants"][0]["employeeId"], item["organizerEmployeeId"]);
  // One reading of now stamps all three.
  EXPECT_EQ(item["participants"][0]["joinedAt"], item["createdAt"]);
  EXPECT_EQ(item["updatedAt"], item["createdAt"]);
  // The answer is what the file holds.
  auto stored = ra::deserialize_AgendaItem(item_bytes(id));
  // Must hold before *stored is read. Comparing the decoded file with the answer then shows that
  // nothing was lost or changed on the way to disk.
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(ra::agenda_item_to_value(*stored), item);
}

TEST_F(AgendaCreate, OptionalFieldsAndTheirFallbacks) {
  const std::string future = z(now_seconds() + std::chrono::hours(2));
  // Leaves out byDay and byMonthDay on purpose: the stored rule is expected to show both as empty
  // arrays.
  const json weekly = {{"freq", "weekly"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}};
  struct Case {
    const char* label;
    json extra;
    const char* key;
    json expected;
  };
  // A value of the wrong type falls back to the default, while an empty string is a proper string
  // and is kept. So timezone 8 gives "Asia/Shanghai" but timezone "" stays "". In a rule, unknown
  // keys such as "extra" and "x" vanish, and interval 0 is stored as it is.
  const std::vector<Case> cases = {
      {"timezone of another type", {{"timezone", 8}}, "timezone", "Asia/Shanghai"},
      {"empty timezone kept", {{"timezone", ""}}, "timezone", ""},
      {"unknown zone stored unchecked", {{"timezone", "Mars/Olympus"}}, "timezone", "Mars/Olympus"},
      {"empty title kept", {{"title", ""}}, "title", ""},
      {"null rule", {{"rule", nullptr}}, "rule", nullptr},
      {"weekly rule",
       {{"rule", weekly}},
       "rule",
       json{{"byDay", json::array()},
            {"byMonthDay", json::array()},
            {"endCondition", {{"kind", "never"}}},
            {"freq", "weekly"},
            {"interval", 1}}},
      {"interval 0 and unknown keys",
       {{"rule",
         {{"freq", "daily"},
          {"interval", 0},
          {"endCondition", {{"kind", "count"}, {"n", 3}, {"x", 1}}},
          {"extra", true}}}},
       "rule",
       json{{"byDay", json::array()},
            {"byMonthDay", json::array()},
            {"endCondition", {{"kind", "count"}, {"n", 3}}},
            {"freq", "daily"},
            {"interval", 0}}},
      {"workspace path of another type", {{"workspace_path", 7}}, "workspacePath", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json input = minimal(future);
    input.update(c.extra);
    json item = data("create_agenda_item", input);
    EXPECT_EQ(item[c.key], c.expected);
    // The first firing is the start itself in each case, even with a zone that does not exist or
    // an interval of 0.
    EXPECT_EQ(item["nextFireAt"], future);
  }
}

TEST_F(AgendaCreate, APastOneShotItemHasNoNextFireAndTwoCallsMakeTwoItems) {
  // One minute ago is enough to leave a one-shot item with nothing to fire, yet its status stays
  // active.
  json past = data("create_agenda_item", minimal(z(now_seconds() - std::chrono::minutes(1))));
  EXPECT_EQ(past["nextFireAt"], nullptr);
  EXPECT_EQ(past["status"], "active");
  // The same input is sent twice to show that equal calls are not merged. With the past item that
  // makes three files.
  const json same = minimal(z(now_seconds() + std::chrono::hours(3)));
  json a = data("create_agenda_item", same);
  json b = data("create_agenda_item", same);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(item_files().size(), 3u);
}

TEST_F(AgendaCreate, RefusalsComeInStepOrderAndWriteNothing) {
  const std::string future = z(now_seconds() + std::chrono::hours(1));
  const json daily = {{"freq", "daily"}, {"interval", 1}, {"endCondition", {{"kind", "never"}}}};
  const auto with = [&](json extra) {
    json input = minimal(future);
    input.update(extra);
    return input;
  };
  // Lays the changes over a valid daily rule, so a case differs from an accepted call only in the
  // key it names.
  const auto rule = [&](json changes) {
    json r = daily;
    r.update(changes);
    return with(json{{"rule", r}});
  };
  // Merging can add or replace a key but not remove one, so the rules that lack a key are built by
  // erasing it.
  json no_end = daily;
  no_end.erase("endCondition");
  json no_interval = daily;
  no_interval.erase("interval");
  struct Case {
    const char* label;
    json input;
    std::string error;
  };
  // Several inputs are wrong in two places, and the expected text shows which check comes first.
  // "no title" also has the unreadable start "x", and "no start" also has rule 5, yet the missing
  // field is reported. "start without seconds" has rule 5 too, and the start is reported, so the
  // rule is read last.
  const std::vector<Case> cases = {
      {"no title", json{{"prompt", "p"}, {"start_at", "x"}},
       "input validation error for tool 'create_agenda_item': missing field 'title'"},
      {"title a number", with(json{{"title", 1}}),
       "input validation error for tool 'create_agenda_item': missing field 'title'"},
      {"no prompt", json{{"title", "t"}, {"start_at", "x"}},
       "input validation error for tool 'create_agenda_item': missing field 'prompt'"},
      {"no start", json{{"title", "t"}, {"prompt", "p"}, {"rule", 5}},
       "input validation error for tool 'create_agenda_item': missing field 'start_at'"},
      {"start without seconds", with(json{{"start_at", "2026-05-07T09:00+08:00"}, {"rule", 5}}),
       "tool execution failed: start_at parse: input contains invalid characters"},
      {"hourly", rule(json{{"freq", "hourly"}}),
       "tool execution failed: rule: unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, "
       "`yearly`"},
      {"no interval", with(json{{"rule", no_interval}}),
       "tool execution failed: rule: missing field `interval`"},
      {"no end condition", with(json{{"rule", no_end}}),
       "tool execution failed: rule: missing field `endCondition`"},
      {"rule a string", with(json{{"rule", "daily"}}),
       "tool execution failed: rule: invalid type: string \"daily\", expected struct RecurrenceRule"},
      {"by day", rule(json{{"byDay", json::array({"mon"})}}),
       "tool execution failed: phase1 constraint: rule.by_day / by_month_day must be empty"},
      {"by month day", rule(json{{"byMonthDay", json::array({1})}}),
       "tool execution failed: phase1 constraint: rule.by_day / by_month_day must be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure("create_agenda_item", c.input), c.error);
  }
  // One look after the loop covers every case, since a file written by any of them would still be
  // there.
  EXPECT_TRUE(item_files().empty());
}

TEST_F(AgendaCreate, AWorkspacePathMustLieInsideTheAuthorizedWorkspace) {
  const std::string future = z(now_seconds() + std::chrono::hours(1));
  std::filesystem::create_directories(workspace_ / "reports");
  // A path through this link looks as if it were inside the workspace but leads to /etc, so
  // comparing the text of paths would not catch it.
  std::filesystem::create_symlink("/etc", workspace_ / "escape");
  const std::string refused =
      "input validation error for tool 'create_agenda_item': "
      "workspace_path must lie inside the authorized workspace";
  // Covers an absolute path, the parent folder, a relative path that climbs out, the link, and a
  // sibling. "workspace2" begins with the same characters as "workspace", so a plain prefix
  // comparison would wrongly let it in.
  for (std::string outside :
       {std::string("/etc"), (workspace_ / "..").string(), std::string("../elsewhere"),
        (workspace_ / "escape" / "cron.d").string(), (root() / "workspace2").string()}) {
    SCOPED_TRACE(outside);
    json input = minimal(future);
    input["workspace_path"] = outside;
    EXPECT_EQ(failure("create_agenda_item", input), refused);
  }
  EXPECT_TRUE(item_files().empty());

  // The stored path is the resolved one, so the expected values start from the resolved workspace
  // too. Otherwise a link somewhere above the test's root would make them differ.
  const auto canonical = std::filesystem::canonical(workspace_);
  struct Case {
    std::string path;
    std::filesystem::path stored;
  };
  // A relative path is taken from the workspace, the folder need not exist yet ("reports/daily" is
  // never created), and the workspace itself counts as inside.
  const std::vector<Case> inside = {{(workspace_ / "reports").string(), canonical / "reports"},
                                    {"reports/daily", canonical / "reports" / "daily"},
                                    {workspace_.string(), canonical}};
  for (const auto& c : inside) {
    SCOPED_TRACE(c.path);
    json input = minimal(future);
    input["workspace_path"] = c.path;
    json item = data("create_agenda_item", input);
    EXPECT_EQ(item["workspacePath"], c.stored.string());
  }

  // Without an authorised workspace nothing may be named.
  context_.capability_context = nullptr;
  // This very path was accepted in the loop above, so the missing capability alone causes the
  // refusal. The context is handed over at each call, so the dispatcher need not be rebuilt.
  json input = minimal(future);
  input["workspace_path"] = workspace_.string();
  EXPECT_EQ(failure("create_agenda_item", input), refused);
  // Only the three accepted paths left a file.
  EXPECT_EQ(item_files().size(), inside.size());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agenda::testing
