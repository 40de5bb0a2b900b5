// Tasks the lead creates in the turn that makes its team, on the real server program: the next turn's
// TaskList and TaskGet find them, and they lie where the team's teammates look.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crash_program.h"

namespace tarvo::web_api::test {
namespace {

class TeamTasksSameTurn : public tarvo::testing::FreshHomeTest {};

nlohmann::json call_event(const std::string& id, const std::string& name, const nlohmann::json& arguments) {
  return {{"event", "tool_call.completed"},
          {"data", {{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments}}}}}};
}

// One model answer per call, each ending in tool use, then the answer "Done.".
void script(LoopbackCloudProgram& cloud, const std::vector<nlohmann::json>& calls) {
  const nlohmann::json tool_use = {
      {"event", "response.completed"},
      {"data", {{"stop_reason", "tool_use"}, {"usage", {{"input", 3}, {"output", 2}}}}}};
  for (const auto& c : calls) cloud.control("gateway", {{"events", {c, tool_use}}});
  cloud.control("gateway",
                {{"events",
                  {{{"event", "content.delta"}, {"data", {{"delta", "Done."}}}},
                   {{"event", "response.completed"},
                    {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}}}});
}

std::string run_to_end(ServerLives& lives, const std::string& conversation, const std::string& content) {
  int status = 0;
  auto posted = lives.post_run(conversation, content, status);
  EXPECT_EQ(status, 200) << posted.dump();
  if (status != 200) return "";
  const std::string run_id = posted.at("runId");
  std::string record;
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/runs/" + run_id);
    record = r.text();
    return r.status() == 200 &&
           nlohmann::json::parse(record, nullptr, false).value("status", "") != "running";
  })) << "the run never ended: "
      << record;
  return nlohmann::json::parse(record, nullptr, false).value("status", "");
}

// The stored tool results of one call.
std::string tool_text(const fs::path& conversation_dir, const std::string& call_id) {
  std::ifstream in(conversation_dir / "messages.jsonl", std::ios::binary);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(call_id) != std::string::npos && line.find("\"tool\"") != std::string::npos) out += line;
  return out;
}

TEST_F(TeamTasksSameTurn, TasksOfTheTurnThatMadeTheTeamAreListedInTheNextTurn) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string conversation = lives.new_conversation();
  script(cloud,
         {call_event("call-team", "TeamCreate", {{"team_name", "alpha"}}),
          call_event("call-task1", "TaskCreate", {{"subject", "gather the figures"}, {"description", "a"}}),
          call_event("call-task2", "TaskCreate", {{"subject", "write the report"}, {"description", "b"}})});
  EXPECT_EQ(run_to_end(lives, conversation, "plan the work as a team"), "succeeded");
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const fs::path dir = *conversations / conversation;
  EXPECT_NE(tool_text(dir, "call-task2").find("created successfully"), std::string::npos)
      << tool_text(dir, "call-task2");

  // The lead's own task changes wake no turn of its own: the next message runs at once.
  EXPECT_TRUE(lives.idle());
  script(cloud, {call_event("call-list", "TaskList", nlohmann::json::object()),
                 call_event("call-get", "TaskGet", {{"taskId", "1"}})});
  EXPECT_EQ(run_to_end(lives, conversation, "where are we"), "succeeded");
  const std::string listed = tool_text(dir, "call-list");
  EXPECT_EQ(listed.find("No tasks found"), std::string::npos) << listed;
  EXPECT_NE(listed.find("gather the figures"), std::string::npos) << listed;
  EXPECT_NE(listed.find("write the report"), std::string::npos) << listed;
  EXPECT_NE(tool_text(dir, "call-get").find("gather the figures"), std::string::npos)
      << tool_text(dir, "call-get");
  // Where the teammates of the team look for them.
  EXPECT_TRUE(fs::exists(dir / "teams" / "alpha" / "tasks" / "1.json")) << dir;
  EXPECT_TRUE(fs::exists(dir / "teams" / "alpha" / "tasks" / "2.json")) << dir;
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
