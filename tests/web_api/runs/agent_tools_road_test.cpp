// The agent's own tools on the user's road: a browser run on the real server, the model on the loopback
// gateway making the calls, the results read back from the stored conversation and the folders on disk.
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/timeout.h"
#include "end_to_end_fixture.h"
#include "runs_fixture.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_binding.h"
#include "support/cloud_fixture.h"
#include "support/wait.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::runs_test {
namespace {

using tarvo::test::GatewayEvent;
using tarvo::test::GatewayScript;

// A signed-in server with one conversation bound to a workspace folder of the test's own.
class AgentRoad {
 public:
  AgentRoad(const fs::path& root, const std::string& conversation) : e(root), conversation_(conversation) {
    store = e.sign_in();
    if (!store) return;
    workspace = root / "work";
    fs::create_directories(workspace);
    EXPECT_TRUE(EndToEnd::write_conversation(*store, conversation_));
    EXPECT_TRUE(storage::file_store::set_conversation_workspace(
        store->root(), conversation_,
        storage::file_store::PersistedAuthorizedWorkspace{"w", workspace.string(), "work",
                                                          "2026-12-19T08:00:00Z"},
        false));
  }
  bool ready() const { return store != nullptr; }
  fs::path conversation_dir() const { return store->root() / "conversations" / conversation_; }

  // One model answer per call (each ends the answer with "tool_use"), then "Done.".
  void script(const std::vector<nlohmann::json>& calls) {
    for (const auto& c : calls) {
      GatewayScript s;
      s.streamed_only = true;
      s.events = {GatewayEvent{"tool_call.completed", nlohmann::json{{"tool_call", c}}.dump()},
                  GatewayEvent{"response.completed",
                               R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
      e.cloud_->queue_gateway_script(std::move(s));
    }
    GatewayScript answer;
    answer.streamed_only = true;
    answer.events = {
        GatewayEvent{"content.delta", R"({"delta":"Done."})"},
        GatewayEvent{"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
    e.cloud_->queue_gateway_script(std::move(answer));
  }

  // Posts a message under full access and waits for its run to end; its final record.
  nlohmann::json run_turn(const std::string& content) {
    auto posted = e.post("/api/v1/conversations/" + conversation_ + "/runs",
                         nlohmann::json{{"content", content}, {"permissionMode", "fullAccess"}}.dump());
    EXPECT_EQ(posted.head.status, 200) << posted.body;
    if (posted.head.status != 200) return nullptr;
    const std::string run_id = nlohmann::json::parse(posted.body).at("runId");
    EXPECT_TRUE(tarvo::test::wait_until([&] {
      auto j = nlohmann::json::parse(e.server_->get("/api/v1/runs/" + run_id).body);
      return j.at("status") != "running";
    })) << "the run never ended";
    return nlohmann::json::parse(e.server_->get("/api/v1/runs/" + run_id).body);
  }

  // The stored tool results of the conversation, by tool call id.
  std::string tool_text(const std::string& call_id) {
    auto messages = storage::file_store::load_conversation_messages_json(store->root(), conversation_);
    if (!messages) return "(messages unreadable: " + messages.error().full_text() + ")";
    std::string out;
    for (const auto& m : *messages)
      if (m.value("role", "") == "tool" && m.dump().find(call_id) != std::string::npos) out += m.dump();
    return out;
  }

  static nlohmann::json call(const std::string& id, const std::string& name, nlohmann::json arguments) {
    return {{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
  }

  EndToEnd e;
  std::shared_ptr<storage::file_store::FileStore> store;
  fs::path workspace;

 private:
  std::string conversation_;
};

class WorkspaceSkillTool : public RunTask {};

// A skill of the workspace, which the prompt offers by its folder, loads through the Skill tool; one that
// appears between two turns too.
TEST_F(WorkspaceSkillTool, LoadsTheWorkspaceSkillsThePromptOffers) {
  AgentRoad road(root(), "skills-1");
  ASSERT_TRUE(road.ready());
  auto write_skill = [&](const fs::path& folder, const std::string& name, const std::string& body) {
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << name << " for the test\n---\n"
        << body << "\n";
    return fs::canonical(folder).string();
  };
  const std::string first =
      write_skill(road.workspace / "skills" / "tally", "tally", "Count the rows twice.");
  road.script({AgentRoad::call("call-skill1", "Skill", {{"skill_id", first}})});
  auto run = road.run_turn("use the tally skill");
  EXPECT_EQ(run.at("status"), "succeeded") << run.dump();
  const std::string loaded = road.tool_text("call-skill1");
  EXPECT_NE(loaded.find("Launching skill: tally"), std::string::npos) << loaded;
  // The prompt offered it: the workspace section names the folder.
  const auto bodies = road.e.cloud_->gateway_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.front().dump().find(first), std::string::npos) << "the prompt did not offer " << first;

  // Dropped in after the first turn, under the other skills folder.
  const std::string later =
      write_skill(road.workspace / ".agents" / "skills" / "audit", "audit", "Check sums.");
  road.script({AgentRoad::call("call-skill2", "Skill", {{"skill_id", later}}),
               AgentRoad::call("call-skill3", "Skill",
                               {{"skill_id", (road.workspace / "skills" / "none").string()}})});
  run = road.run_turn("now audit");
  EXPECT_EQ(run.at("status"), "succeeded") << run.dump();
  EXPECT_NE(road.tool_text("call-skill2").find("Launching skill: audit"), std::string::npos)
      << road.tool_text("call-skill2");
  // A folder that holds no skill stays refused.
  EXPECT_NE(road.tool_text("call-skill3").find("Unknown or unavailable skill"), std::string::npos)
      << road.tool_text("call-skill3");
}

class RunStopMidTool : public RunTask {};

// The user's stop reaches a search that would run for seconds: a pattern that costs the exact engine some
// milliseconds a line, over thousands of lines, ends with the run once cancel-current is posted, and the
// call's stored answer is the interrupted one, not a finished search.
TEST_F(RunStopMidTool, CancelCurrentEndsARunWhoseGrepIsStillSearching) {
  AgentRoad road(root(), "stop-grep");
  ASSERT_TRUE(road.ready());
  std::string runs;
  for (int i = 0; i < 2000; ++i) runs += std::string(24, 'a') + "\xC3\xA9\n";
  for (const char* name : {"one.txt", "two.txt", "three.txt"})
    std::ofstream(road.workspace / name, std::ios::binary) << runs;
  // Each mode takes its own road through the files (the files mode reads a file's head first).
  const struct {
    const char* pattern;
    const char* mode;
  } cases[] = {{"(a|aa)+\\b\xC3\xA9", "content"},
               {"(a|aa)+\\b\xC3\xA9", "files_with_matches"},
               {"(a|aa)+\\b\xC3\xA9$", "count"}};
  int turn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string call_id = "call-grep" + std::to_string(++turn);
    // Only the call: the stopped run asks the model nothing more.
    GatewayScript calls;
    calls.streamed_only = true;
    calls.events = {
        GatewayEvent{"tool_call.completed",
                     nlohmann::json{{"tool_call", AgentRoad::call(call_id, "Grep",
                                                                  {{"pattern", c.pattern}, {"output_mode", c.mode}})}}
                         .dump()},
        GatewayEvent{"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
    road.e.cloud_->queue_gateway_script(std::move(calls));
    const std::size_t asked = road.e.cloud_->gateway_requests().size();
    auto posted = road.e.post("/api/v1/conversations/stop-grep/runs",
                              nlohmann::json{{"content", "search"}, {"permissionMode", "fullAccess"}}.dump());
    ASSERT_EQ(posted.head.status, 200) << posted.body;
    const std::string run_id = nlohmann::json::parse(posted.body).at("runId");
    ASSERT_TRUE(tarvo::test::wait_until([&] { return road.e.cloud_->gateway_requests().size() > asked; }));
    // The model's answer asked for the search; give the call time to start on the first file.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto stopped = road.e.post("/api/v1/conversations/stop-grep/runs/cancel-current", "");
    EXPECT_EQ(stopped.head.status, 200) << stopped.body;
    const auto status = [&] {
      return nlohmann::json::parse(road.e.server_->get("/api/v1/runs/" + run_id).body).value("status", "");
    };
    // The three files would take the search seconds each.
    EXPECT_TRUE(tarvo::test::wait_until([&] { return status() == "cancelled"; }, std::chrono::milliseconds(3000)))
        << "the run is still " << status();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !road.tool_text(call_id).empty(); })) << "no stored answer";
    EXPECT_NE(road.tool_text(call_id).find("interrupted"), std::string::npos) << road.tool_text(call_id);
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
