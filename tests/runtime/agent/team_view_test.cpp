/*
 * Checks how the teams of a conversation are rebuilt from what is stored about it. The first tests
 * feed in-memory messages and chat lines to the two extraction functions; the build tests write a
 * conversation folder to disk and read back a view that joins message events, team configs, chat
 * logs and transcripts. The last test derives an expert team id from the names in such views. The
 * JSON helpers at the top are shared by the in-memory and the on-disk tests.
 */
#include "runtime/agent/team_view.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/agent/team_events.h"
#include "storage/file_store/jsonl.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts the tool name and text under `toolResult` and leaves `content` empty, so a match can come
// from the nested result alone; the case that falls back to the message's own name builds its
// message by hand.
json tool_result(const std::string& tool, const std::string& text, const std::string& ts) {
  return {{"role", "tool"},
          {"createdAt", ts},
          {"content", json::object()},
          {"toolResult", {{"name", tool}, {"content", text}, {"toolCallId", "t"}, {"isError", false}}}};
}
// All calls in the list share one message and so one timestamp, which is why both deletes in the
// delete case are filed at 5.
json calls(const std::string& ts, json list) {
  return {{"role", "assistant"}, {"createdAt", ts}, {"toolCalls", list}};
}
json call(const std::string& name, json arguments) { return {{"name", name}, {"arguments", arguments}}; }
// Returns text, not an object, because a tool result carries its JSON as a string. `extra` is
// merged over the status, so each case names just the fields it is about.
std::string spawned(json extra) {
  json v = {{"status", "teammate_spawned"}};
  v.update(extra);
  return v.dump();
}

// Each case: the messages and the events filed per team, as "team:kind:detail" strings.
TEST(TeamEvents, MessagePassFilingRules) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::vector<std::string> by_team;
    std::vector<std::string> stops;
  };
  // Renders an event as team:kind:ts: followed by team name, agent id, a slash and agent name,
  // with nothing between the first two of these. A create reads "alpha:team_create:1:alpha/" and a
  // spawn "alpha:agent_spawn:2:a1/?".
  auto flatten = [](const agent::TeamMessageEvents& e) {
    std::vector<std::string> teams, stops;
    // Order across teams is the iteration order of `by_team`, not message order: the delete case
    // expects the unnamed team first although its call comes second.
    for (const auto& [team, events] : e.by_team)
      for (const auto& ev : events)
        teams.push_back(team + ":" + ev.kind + ":" + ev.ts + ":" + ev.team_name.value_or("") + ev.agent_id +
                        "/" + ev.agent_name);
    // Stops are keyed by teammate name because the tool's text names no team; matching them to
    // teams is left to the view.
    for (const auto& [name, events] : e.stops_by_agent_name)
      for (const auto& ev : events) stops.push_back(name + ":" + ev.ts);
    return std::pair{teams, stops};
  };
  // A create takes its team from JSON in the result, from the backquoted name in a "created"
  // sentence, or from an earlier TeamCreate call. That pending name is spent once: "done" at 2
  // files gamma, "done" at 3 files nothing. A later call with a non-string name wipes it, so "x"
  // followed by 5 leaves nothing. A spawn without a team joins the one created before it and is
  // dropped if there is none. A missing agent name becomes "?", while an empty one stays empty.
  const std::vector<Case> cases = {
      {"no team tools", {tool_result("Read", "x", "1"), calls("2", json::array({call("Bash", {})}))}, {}, {}},
      {"json TeamCreate result",
       {tool_result("TeamCreate", R"({"team_name":"alpha"})", "1")},
       {"alpha:team_create:1:alpha/"},
       {}},
      {"marker TeamCreate result",
       {tool_result("TeamCreate", "Team `beta` created ok", "1")},
       {"beta:team_create:1:beta/"},
       {}},
      {"pending name used once",
       {calls("1", json::array({call("TeamCreate", {{"team_name", "gamma"}})})),
        tool_result("TeamCreate", "done", "2"), tool_result("TeamCreate", "done", "3")},
       {"gamma:team_create:2:gamma/"},
       {}},
      {"non-string pending name clears it",
       {calls("1", json::array(
                       {call("TeamCreate", {{"team_name", "x"}}), call("TeamCreate", {{"team_name", 5}})})),
        tool_result("TeamCreate", "done", "2")},
       {},
       {}},
      {"spawn without team before any create",
       {tool_result("Agent", spawned({{"agent_id", "a1"}, {"name", "dev"}}), "1")},
       {},
       {}},
      {"spawn without team after a create",
       {tool_result("TeamCreate", R"({"team_name":"alpha"})", "1"),
        tool_result("Agent", spawned({{"agent_id", "a1"}}), "2")},
       {"alpha:team_create:1:alpha/", "alpha:agent_spawn:2:a1/?"},
       {}},
      {"spawn with empty name and explicit team",
       {tool_result("Agent", spawned({{"agent_id", "a1"}, {"name", ""}, {"team_name", "beta"}}), "1")},
       {"beta:agent_spawn:1:a1/"},
       {}},
      {"other statuses and missing ids are dropped",
       {tool_result("TeamCreate", R"({"team_name":"alpha"})", "1"),
        tool_result("Agent", R"({"status":"async_launched","agent_id":"a1"})", "2"),
        tool_result("Agent", spawned({{"name", "dev"}}), "3"), tool_result("Agent", "not json", "4")},
       {"alpha:team_create:1:alpha/"},
       {}},
      {"delete with and without a name",
       {calls("5", json::array(
                       {call("TeamDelete", {{"team_name", "alpha"}}), call("TeamDelete", json::object())}))},
       {":team_delete:5:/", "alpha:team_delete:5:/"},
       {}},
      {"stop markers",
       {tool_result("TeammateStop", "Teammate `dev` cancelled", "6"),
        tool_result("TeammateStop", "Teammate `dev`", "7")},
       {},
       {"dev:6"}},
      {"tool name from the message when the result has none",
       {{{"role", "tool"},
         {"createdAt", "1"},
         {"name", "TeamCreate"},
         {"content", {{"text", "Team `z` created"}}}}},
       {"z:team_create:1:z/"},
       {}},
      {"non-string createdAt gives an empty ts",
       {{{"role", "tool"},
         {"createdAt", 5},
         {"toolResult", {{"name", "TeamCreate"}, {"content", R"({"team_name":"q"})"}}}}},
       {"q:team_create::q/"},
       {}},
  };
  for (const auto& c : cases) {
    auto [teams, stops] = flatten(agent::extract_team_message_events(c.messages));
    // Whole lists are compared, so an event too many fails a case just as a missing one does.
    EXPECT_EQ(teams, c.by_team) << c.name;
    EXPECT_EQ(stops, c.stops) << c.name;
  }
}

TEST(TeamEvents, ChatLineParsing) {
  struct Case {
    std::string line;
    // When false, the parser must return nothing and the expectations after it are not looked at.
    bool kept;
    std::string from{}, to{}, text{}, variant{};
    // Optional, to tell an absent answer from false; the string "true" is not a boolean and counts
    // as absent.
    std::optional<bool> approve{};
  };
  // A line is kept when it holds a JSON object with a non-empty string `ts`. Absent fields get
  // defaults: from "system", to "?", variant "text". Blanks before the object are skipped, and a
  // tab after it ends the JSON, so the words behind the tab are ignored.
  const std::vector<Case> cases = {
      {R"({"ts":"t1","from":"dev","to":"team-lead","text":"hi","variant":"text"})",
       true,
       "dev",
       "team-lead",
       "hi",
       "text",
       {}},
      {R"({"ts":"t1"})", true, "system", "?", "", "text", {}},
      {R"(  {"ts":"t1","approve":true,"variant":"shutdown_response"})"
       "\tafter the tab",
       true, "system", "?", "", "shutdown_response", true},
      {R"({"ts":"t1","approve":"true"})", true, "system", "?", "", "text", {}},
      {R"({"ts":"","from":"x"})", false},
      {R"({"from":"x"})", false},
      {R"({"ts":5})", false},
      {"   ", false},
      {"{not json", false},
      {R"([{"ts":"t1"}])", false},
      {"\t{\"ts\":\"t1\"}\t", true, "system", "?", "", "text", {}},
  };
  for (const auto& c : cases) {
    auto event = agent::parse_team_chat_line(c.line);
    ASSERT_EQ(event.has_value(), c.kept) << c.line;
    if (!event) continue;
    EXPECT_EQ(event->kind, "send_message");
    EXPECT_EQ(event->from, c.from) << c.line;
    EXPECT_EQ(event->to, c.to) << c.line;
    EXPECT_EQ(event->text, c.text) << c.line;
    EXPECT_EQ(event->variant, c.variant) << c.line;
    EXPECT_EQ(event->approve, c.approve) << c.line;
    EXPECT_FALSE(event->is_error);
    EXPECT_EQ(event->tool_call_id, "");
  }
  auto full = agent::parse_team_chat_line(
      R"({"ts":"t","reason":"r","feedback":"f","approve":false,"variant":"plan_approval_response"})");
  ASSERT_TRUE(full);
  // Compared as text, so key order is checked too: `kind` comes before `approve`, which a JSON
  // object with sorted keys would not give. It also shows that `approve` is written when it is
  // false.
  EXPECT_EQ(
      agent::team_view_event_json(*full).dump(),
      R"({"kind":"send_message","ts":"t","from":"system","to":"?","text":"","isError":false,"toolCallId":"","variant":"plan_approval_response","approve":false,"reason":"r","feedback":"f"})");
}

// Lays out one conversation, c1, as the view expects it: messages.jsonl at the top and, under
// teams/<name>, a config.json with an optional team-chat.jsonl and teammates/<agent id>.jsonl.
class TeamViewBuild : public testing::FreshHomeTest {
 protected:
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((conv_ / rel).parent_path());
    // Binary mode keeps "\r\n" and a cut-off last line byte for byte on every platform. The stream
    // is a temporary, so the file is flushed and closed by the end of the statement, before the
    // view reads it.
    std::ofstream(conv_ / rel, std::ios::binary) << text;
  }
  // Takes the commit marker from the store's own constant, so these lines keep matching the log
  // format if the marker changes.
  static std::string stored(const json& m) {
    return m.dump() + std::string(storage::file_store::kCommitMarker) + "\n";
  }
  json message(std::string id, std::string role, json content, std::string ts, json extra = json::object()) {
    json m = {{"seq", nullptr}, {"_rev", nullptr},    {"id", id},       {"conversationId", "c1"},
              {"role", role},   {"content", content}, {"createdAt", ts}};
    // Merged last and only at the top level, so `extra` can add keys such as `toolCalls` or
    // replace a default value whole.
    m.update(extra);
    return m;
  }
  // Splices raw text: `teammates` must be a complete JSON array, and a non-empty `deleted` must
  // end with its own comma because "lead" follows it directly.
  std::string config(const std::string& team, const std::string& created, std::string teammates = "[]",
                     std::string deleted = "") {
    return R"({"team_name":")" + team + R"(","session_id":"c1","created_at":")" + created + "\"," + deleted +
           R"("lead":{"agent_id":"lead-1","name":"team-lead","role":"lead","employee_id":null,"spawned_by":null,"created_at":")" +
           created + R"(","last_active_at":")" + created + R"("},"teammates":)" + teammates + "}";
  }
  std::string mate(const std::string& id, const std::string& name, const std::string& at) {
    return R"({"agent_id":")" + id + R"(","name":")" + name +
           R"(","role":"teammate","employee_id":"","spawned_by":"","created_at":")" + at +
           R"(","last_active_at":")" + at + "\"}";
  }
  fs::path root_ = root() / "store";
  // Built from `root_`, so it has to stay declared after it; members are initialised in
  // declaration order.
  fs::path conv_ = root_ / "conversations" / "c1";
  testing::ProcessLog log_{"app_lib::runtime::agent::team_view"};
};

TEST_F(TeamViewBuild, EmptyConversationHasNoTeams) {
  write("messages.jsonl", "");
  auto view = agent::build_team_view(root_, "c1");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(agent::team_view_json(*view).dump(), R"({"conversationId":"c1","teams":[]})");
}

TEST_F(TeamViewBuild, FolderTeamWithMembersChatAndStops) {
  // Names `dev` but no team, so the view has to find the teams that have a member of that name.
  write("messages.jsonl",
        stored(message("m1", "tool", {{"content", "Teammate `dev` cancelled"}, {"name", "TeammateStop"}},
                       "2026-01-02T03:04:09+00:00", {{"name", "TeammateStop"}})));
  // The times use mixed notations on purpose: "05.5Z" must come out as "05.500+00:00", and
  // 05:04:06 at +02:00 as 03:04:06 in UTC.
  write("teams/alpha/config.json", config("alpha", "2026-01-02T03:04:05.5Z",
                                          "[" + mate("a1", "dev", "2026-01-02T05:04:06+02:00") + "]"));
  // Empty on purpose: the file's existence is enough for `has_transcript`.
  write("teams/alpha/teammates/a1.jsonl", "");
  // Two of these four lines count. The later message comes first and ends in "\r\n", the second
  // has a note after a tab, the third is not JSON, and the last is cut off without a newline.
  write("teams/alpha/team-chat.jsonl",
        R"({"ts":"2026-01-02T03:04:08+00:00","from":"dev","to":"team-lead","text":"b","variant":"text"})"
        "\r\n"
        R"({"ts":"2026-01-02T03:04:07+00:00","from":"team-lead","to":"dev","text":"a","variant":"text"})"
        "\tnote\n"
        "garbage\n"
        R"({"ts":"2026-01-02T03:04:10+00:00","fro)");
  // A second folder team whose member has the same name sees the stop too; a bad one is left out.
  write("teams/beta/config.json",
        config("beta", "2026-01-02T03:04:05Z", "[" + mate("b1", "dev", "2026-01-02T03:04:05Z") + "]"));
  write("teams/broken/config.json", "{");
  // A folder without a config and, below, a plain file among the team folders are both passed over
  // without a warning; the broken config accounts for the single one expected.
  write("teams/noconfig/team-chat.jsonl", "");
  write("teams/file-not-folder", "x");

  auto view = agent::build_team_view(root_, "c1");
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->teams.size(), 2u);
  // The gap is half a second, 05 against 05.5. Sorting the raw config strings would put alpha
  // first, since '.' sorts before 'Z', so the order depends on the times being normalised.
  const agent::TeamView& beta = view->teams[0];  // created earlier
  const agent::TeamView& alpha = view->teams[1];
  EXPECT_EQ(beta.team_id, "c1#beta");
  EXPECT_EQ(alpha.team_id, "c1#alpha");
  EXPECT_EQ(alpha.created_at, "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(alpha.deleted_at, std::nullopt);
  // The lead comes first and is counted, although the config keeps it outside the teammates array.
  ASSERT_EQ(alpha.members.size(), 2u);
  EXPECT_EQ(alpha.members[0].agent_name, "team-lead");
  EXPECT_FALSE(alpha.members[0].has_transcript);
  EXPECT_EQ(alpha.members[1].agent_id, "a1");
  EXPECT_EQ(alpha.members[1].spawned_at, "2026-01-02T03:04:06+00:00");
  EXPECT_TRUE(alpha.members[1].has_transcript);
  std::vector<std::string> kinds;
  // Characters 17 and 18 of the timestamp are the seconds: "2026-01-02T03:04:07" gives "07".
  for (const auto& e : alpha.events) kinds.push_back(e.kind + "@" + e.ts.substr(17, 2));
  // Chat lines and stops are merged into one list sorted by time, so the message stored second
  // comes out first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"send_message@07", "send_message@08", "agent_stop@09"}));
  EXPECT_EQ(alpha.events[0].text, "a");
  ASSERT_EQ(beta.events.size(), 1u);
  EXPECT_EQ(beta.events[0].kind, "agent_stop");
  const auto warnings = log_.messages_with("[team_view] failed to parse ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find((conv_ / "teams" / "broken" / "config.json").string() + ": "), std::string::npos)
      << warnings[0];
  // Reading rewrote nothing.
  std::ifstream broken(conv_ / "teams" / "broken" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(broken), {}), "{");
}

TEST_F(TeamViewBuild, TeamsKnownOnlyFromMessages) {
  std::string log;
  log += stored(message("m1", "assistant", {{"text", ""}}, "2026-01-02T00:00:01+00:00",
                        {{"toolCalls", json::array({call("TeamCreate", {{"team_name", "ghost"}})})}}));
  // The result, not the call before it, creates the team, so `created_at` is second 02 rather than
  // 01.
  log += stored(message("m2", "tool", {{"content", R"({"team_name":"ghost"})"}}, "2026-01-02T00:00:02+00:00",
                        {{"name", "TeamCreate"}}));
  log += stored(message("m3", "tool", {{"content", spawned({{"agent_id", "a1"}, {"name", "first"}})}},
                        "2026-01-02T00:00:03+00:00", {{"name", "Agent"}}));
  // Repeats agent a1 under another name: the member list keeps a1 once as "first", while both
  // spawns stay in the events.
  log += stored(message("m4", "tool", {{"content", spawned({{"agent_id", "a1"}, {"name", "second"}})}},
                        "2026-01-02T00:00:04+00:00", {{"name", "Agent"}}));
  // A delete is taken from the call itself; no result message follows, and `deleted_at` is still
  // second 05.
  log += stored(message("m5", "assistant", {{"text", ""}}, "2026-01-02T00:00:05+00:00",
                        {{"toolCalls", json::array({call("TeamDelete", {{"team_name", "ghost"}})})}}));
  // Deleted without ever being created: not listed.
  log += stored(message("m6", "assistant", {{"text", ""}}, "2026-01-02T00:00:06+00:00",
                        {{"toolCalls", json::array({call("TeamDelete", {{"team_name", "never"}})})}}));
  write("messages.jsonl", log);
  write("teams/broken2/config.json", "not json");

  auto view = agent::build_team_view(root_, "c1");
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->teams.size(), 1u);
  const agent::TeamView& ghost = view->teams[0];
  EXPECT_EQ(ghost.team_id, "c1#ghost");
  EXPECT_EQ(ghost.created_at, "2026-01-02T00:00:02+00:00");
  EXPECT_EQ(ghost.deleted_at, "2026-01-02T00:00:05+00:00");
  ASSERT_EQ(ghost.members.size(), 2u);
  // With no config to supply a lead id, the lead is made up: "team-lead" serves as its id and the
  // team's creation time as its spawn time.
  EXPECT_EQ(ghost.members[0].agent_id, "team-lead");
  EXPECT_EQ(ghost.members[0].spawned_at, ghost.created_at);
  EXPECT_EQ(ghost.members[1].agent_name, "first");
  EXPECT_FALSE(ghost.members[1].has_transcript);
  // One create, two spawns and one delete.
  EXPECT_EQ(ghost.events.size(), 4u);
}

TEST_F(TeamViewBuild, UnloadableMessagesFailTheView) {
  write("teams/alpha/config.json", config("alpha", "2026-01-02T03:04:05Z"));
  // An id that climbs out of the conversations folder has to give an error, not the empty view
  // that an empty message log gives.
  EXPECT_FALSE(agent::build_team_view(root_, "../escape"));
}

TEST_F(TeamViewBuild, ExpertTeamId) {
  // Fills in just the team name, including none at all, and leaves the other fields blank.
  auto named = [](std::vector<std::optional<std::string>> names) {
    std::vector<agent::TeamView> out;
    for (auto& n : names) out.push_back(agent::TeamView{"", n, "", std::nullopt, {}, {}});
    return out;
  };
  // The id is what follows "expert-team-". Repeats of one id agree, two different ids cancel out,
  // and a blank remainder is no id. Other names and unnamed teams are passed over, and spaces
  // around a real id are kept, as in " y ".
  EXPECT_EQ(agent::expert_team_id_from_team_views(named({"expert-team-x1", "expert-team-x1"})), "x1");
  EXPECT_EQ(agent::expert_team_id_from_team_views(named({"expert-team-x1", "expert-team-x2"})), std::nullopt);
  EXPECT_EQ(agent::expert_team_id_from_team_views(named({"expert-team-   "})), std::nullopt);
  EXPECT_EQ(agent::expert_team_id_from_team_views(named({"expert-team-", "other", std::nullopt})), std::nullopt);
  EXPECT_EQ(agent::expert_team_id_from_team_views(named({"expert-team- y ", "alpha"})), " y ");
}

}  // namespace
}  // namespace tarvo::runtime
