// A background sub-agent when the server program is killed under it: its progress is on disk as it goes,
// and the next start settles it as failed, keeps the progress for TaskOutput and tells its lead.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;

class SubagentCrashRecovery : public tarvo::testing::FreshHomeTest {};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json tool_call_event(const std::string& id, const std::string& name,
                               const nlohmann::json& arguments) {
  return {{"event", "tool_call.completed"},
          {"data", {{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments}}}}}};
}
const nlohmann::json kToolUse = {
    {"event", "response.completed"},
    {"data", {{"stop_reason", "tool_use"}, {"usage", {{"input", 3}, {"output", 2}}}}}};
const nlohmann::json kEndTurn = {
    {"event", "response.completed"},
    {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}};

// The one record of agent_invocations.json under the user root (null until there is one).
nlohmann::json only_invocation(const fs::path& user_root) {
  auto file = nlohmann::json::parse(read_text(user_root / "agent_invocations.json"), nullptr, false);
  if (!file.is_array() || file.size() != 1) return nullptr;
  return file.front();
}

TEST_F(SubagentCrashRecovery, AKilledServersBackgroundSubAgentIsSettledAndToldToItsLead) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string conversation = lives.new_conversation();

  // The lead launches a sub-agent in the background. The lead's next request and the sub-agent's first
  // reach the model in either order, so both get the same answer (a Glob), and then both the same silence.
  cloud.control("gateway", {{"events",
                             {tool_call_event("call-agent", "Agent",
                                              {{"prompt", "survey the folder"},
                                               {"description", "a survey"},
                                               {"subagent_type", "explore"},
                                               {"run_in_background", true}}),
                              kToolUse}}});
  for (int i = 0; i < 2; ++i)
    cloud.control("gateway",
                  {{"events", {tool_call_event("call-glob", "Glob", {{"pattern", "*.md"}}), kToolUse}}});
  for (int i = 0; i < 2; ++i)
    cloud.control("gateway", {{"events", nlohmann::json::array()}, {"stall", true}});
  int status = 0;
  auto posted = lives.post_run(conversation, "survey it in the background", status);
  ASSERT_EQ(status, 200) << posted.dump();

  // The sub-agent's first round is on disk while it still runs.
  std::optional<fs::path> conversations;
  nlohmann::json record;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    conversations = lives.conversations_dir();
    if (!conversations) return false;
    record = only_invocation(conversations->parent_path());
    if (!record.is_object() || !record.contains("task_id")) return false;
    const fs::path transcript = conversations->parent_path() / "subagent_transcripts" /
                                (record.at("task_id").get<std::string>() + ".jsonl");
    return read_text(transcript).find("\"tool_name\":\"Glob\"") != std::string::npos;
  })) << "no progress of the sub-agent on disk; record: "
      << record.dump();
  const fs::path user_root = conversations->parent_path();
  const std::string task_id = record.at("task_id");
  const fs::path transcript = user_root / "subagent_transcripts" / (task_id + ".jsonl");
  EXPECT_EQ(record.at("status"), "Running");
  EXPECT_EQ(record.at("background"), true);
  EXPECT_EQ(record.at("conversation_id"), conversation);
  ASSERT_TRUE(record.at("transcript_ref").is_string());
  const std::string saved_ref = record.at("transcript_ref");
  const fs::path saved =
      user_root / "subagent_transcripts" / (saved_ref.substr(std::string("subagent://").size()) + ".json");
  EXPECT_NE(read_text(saved).find("Glob"), std::string::npos) << "the transcript store has the round too";

  // Both the lead and the sub-agent wait on the model when the program dies.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() >= 5; }))
      << cloud.gateway_bodies().size() << " model requests";
  lives.kill();
  lives.start();
  lives.sign_in();

  // Settled at the start: failed, interrupted, its progress kept and closed with the reason.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    record = only_invocation(user_root);
    return record.is_object() && record.at("status") == "Failed";
  })) << record.dump();
  EXPECT_NE(record.at("summary_or_output_ref").get<std::string>().find("interrupted"), std::string::npos);
  const std::string lines = read_text(transcript);
  EXPECT_NE(lines.find("\"tool_name\":\"Glob\""), std::string::npos) << lines;
  EXPECT_NE(lines.substr(lines.rfind('{')).find("interrupted"), std::string::npos)
      << "closing line: " << lines;

  // The lead hears of it in its next turn, and TaskOutput reads what the sub-agent did.
  const std::size_t before = cloud.gateway_bodies().size();
  cloud.control("gateway",
                {{"events", {tool_call_event("call-out", "TaskOutput", {{"task_id", task_id}}), kToolUse}}});
  cloud.control("gateway",
                {{"events", {{{"event", "content.delta"}, {"data", {{"delta", "Noted."}}}}, kEndTurn}}});
  posted = lives.post_run(conversation, "how did the survey go", status);
  ASSERT_EQ(status, 200) << posted.dump();
  const std::string run_id = posted.at("runId");
  std::string run_record;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/runs/" + run_id);
    run_record = r.text();
    return r.status() == 200 &&
           nlohmann::json::parse(r.text(), nullptr, false).value("status", "") != "running";
  })) << "the run never ended: "
      << run_record << "; posted " << posted.dump() << "; model requests " << before << " then "
      << cloud.gateway_bodies().size();
  const nlohmann::json bodies = cloud.gateway_bodies();
  std::string told;
  for (std::size_t i = before; i < bodies.size(); ++i)
    if (bodies.at(i).dump().find("task-notification") != std::string::npos) told = bodies.at(i).dump();
  ASSERT_FALSE(told.empty()) << "the lead was not told in its next turn";
  EXPECT_NE(told.find(task_id), std::string::npos) << told;
  EXPECT_NE(told.find("interrupted"), std::string::npos) << told;
  // What TaskOutput answered, as the conversation stored it.
  std::string answered;
  std::istringstream stored(read_text(*conversations / conversation / "messages.jsonl"));
  for (std::string line; std::getline(stored, line);)
    if (line.find("call-out") != std::string::npos && line.find("\"tool\"") != std::string::npos)
      answered += line;
  EXPECT_NE(answered.find("Glob"), std::string::npos)
      << "TaskOutput read nothing of the progress: " << answered;
  EXPECT_NE(answered.find("interrupted"), std::string::npos) << answered;
  lives.kill();
}

// A sub-agent whose model call fails ends as a failure in its record, not as a completed run.
TEST_F(SubagentCrashRecovery, ASubAgentWhoseModelFailsIsRecordedAsFailed) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string conversation = lives.new_conversation();
  cloud.control(
      "gateway",
      {{"events",
        {tool_call_event("call-agent", "Agent",
                         {{"prompt", "look"}, {"description", "a look"}, {"subagent_type", "explore"}}),
         kToolUse}}});
  cloud.control("gateway", {{"status", 400}, {"body", R"({"error":{"message":"bad request"}})"}});
  cloud.control("gateway",
                {{"events", {{{"event", "content.delta"}, {"data", {{"delta", "Done."}}}}, kEndTurn}}});
  int status = 0;
  auto posted = lives.post_run(conversation, "have a look", status);
  ASSERT_EQ(status, 200) << posted.dump();
  const std::string run_id = posted.at("runId");
  std::string run_record;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/runs/" + run_id);
    run_record = r.text();
    return r.status() == 200 &&
           nlohmann::json::parse(r.text(), nullptr, false).value("status", "") != "running";
  })) << "the run never ended: "
      << run_record;
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const nlohmann::json record = only_invocation(conversations->parent_path());
  ASSERT_TRUE(record.is_object()) << read_text(conversations->parent_path() / "agent_invocations.json");
  EXPECT_EQ(record.at("status"), "Failed") << record.dump();
  EXPECT_EQ(record.at("background"), false);
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
