/*
 * Checks the team chat log, which holds one compact JSON object per line. The first test formats
 * messages without touching the disk and compares the keys that each kind of message yields. The
 * second appends to a real folder and reads the lines back in order, also covering paths that name
 * no usable place to write.
 */
#include "runtime/tools/builtin/team/team_chat_log.h"

#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
namespace m = structured_message;

// The parsed object iterates its keys in sorted order, so the expected lists must be alphabetical
// whatever the order in the line.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const json parsed = json::parse(line);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(TeamChatLog, KeysByVariantTable) {
  using Keys = std::vector<std::string>;
  struct Case {
    StructuredMessage message;
    Keys keys;
    std::string variant;
  };
  // Optional parts become keys when they are set: `ShutdownRequest{}` has no `reason`, while the
  // one built with `done` has. The ids `r1` and `p1` do not appear under a key of their own.
  const Case cases[] = {
      {m::Text{"hi"}, Keys{"from", "text", "to", "ts", "variant"}, "text"},
      {m::ShutdownRequest{}, Keys{"from", "text", "to", "ts", "variant"}, "shutdown_request"},
      {m::ShutdownRequest{"done"}, Keys{"from", "reason", "text", "to", "ts", "variant"}, "shutdown_request"},
      {m::ShutdownResponse{"r1", true, std::nullopt}, Keys{"approve", "from", "text", "to", "ts", "variant"},
       "shutdown_response"},
      {m::ShutdownResponse{"r1", false, "busy"}, Keys{"approve", "from", "reason", "text", "to", "ts", "variant"},
       "shutdown_response"},
      {m::PlanApprovalRequest{"p1", "the plan"}, Keys{"from", "text", "to", "ts", "variant"},
       "plan_approval_request"},
      {m::PlanApprovalResponse{"p1", true, "ok"},
       Keys{"approve", "feedback", "from", "text", "to", "ts", "variant"}, "plan_approval_response"},
  };
  for (const Case& c : cases) {
    const std::string line = team_chat_line("amy", "team-lead", c.message, "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(keys_of(line), c.keys) << line;
    EXPECT_EQ(json::parse(line)["variant"], c.variant);
    // This covers values as well as separators. The text `the plan` contains a space, so the line
    // for that request cannot contain the plan itself.
    EXPECT_EQ(line.find(' '), std::string::npos) << "compact: " << line;
  }
  // The time is copied as given, so a plain `T` will do, and a response without a reason still has
  // an empty `text`.
  EXPECT_EQ(team_chat_line("amy", "team-lead", m::ShutdownResponse{"r1", true, std::nullopt}, "T"),
            "{\"approve\":true,\"from\":\"amy\",\"text\":\"\",\"to\":\"team-lead\",\"ts\":\"T\","
            "\"variant\":\"shutdown_response\"}");
  EXPECT_EQ(json::parse(team_chat_line("a", "b", m::Text{"hello"}, "T"))["text"], "hello");
}

TEST(TeamChatLog, AppendsLinesCreatingTheFolderAndSkipsUnboundPaths) {
  tarvo::testing::TempDir temp;
  // The first path set lacks a team name and the second lacks a base folder; both calls return
  // without creating `teams`.
  append_team_chat_message(runtime::agent::TeamPaths{temp.path(), std::nullopt}, "a", "b", m::Text{"x"});
  append_team_chat_message(runtime::agent::TeamPaths{{}, std::string("alpha")}, "a", "b", m::Text{"x"});
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "teams"));

  runtime::agent::TeamPaths paths{temp.path(), std::string("alpha")};
  append_team_chat_message(paths, "team-lead", "amy", m::Text{"first"});
  append_team_chat_message(paths, "amy", "team-lead", m::ShutdownResponse{"r1", true, std::nullopt});
  std::ifstream in(paths.team_chat_jsonl());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["text"], "first");
  EXPECT_EQ(json::parse(lines[1])["variant"], "shutdown_response");
  const std::string ts = json::parse(lines[0])["ts"];
  // The fraction of a second may be absent or have three, six or nine digits; the offset must be
  // written as `+00:00`, not `Z`.
  EXPECT_TRUE(RE2::FullMatch(ts, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")) << ts;
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
