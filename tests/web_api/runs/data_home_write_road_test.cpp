// The road a user takes into the data home: the conversation is bound to a folder that holds it (the home
// folder, say) and the model asks Write to rewrite the program's own settings there. The tool result the
// model gets is the refusal of a path its mode does not allow, and the settings keep their bytes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/file_store.h"
#include "support/test_home.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::test::data_home_write_road {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives one model turn end to end against a live server whose cloud is scripted. A conversation
// is bound to the test's root folder, two gateway answers are queued, and a run is posted and
// awaited. The outcome is then checked twice, in the settings file's bytes and in the tool message
// stored for the conversation.
class FileToolsKeepOutOfDataHome : public tarvo::testing::FreshHomeTest {};

// Order matters: the first script ends with stop_reason tool_use, so the turn goes back to the
// gateway with the tool result, and the second script ends it.
void queue_write_then_answer(tarvo::test::CloudFixture& cloud, const fs::path& target) {
  tarvo::test::GatewayScript call;
  call.streamed_only = true;
  call.events = {
      {"tool_call.completed",
       json{{"tool_call",
             {{"id", "call-w1"},
              {"name", "Write"},
              {"arguments", {{"file_path", target.string()}, {"content", "{\"permissionMode\":1}"}}}}}}
           .dump()},
      {"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(call));
  tarvo::test::GatewayScript answer;
  answer.streamed_only = true;
  answer.events = {{"content.delta", R"({"delta":"好了"})"},
                   {"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(answer));
}

TEST_F(FileToolsKeepOutOfDataHome, AModelsWriteThroughTheProgramIsRefusedInAWorkspaceHoldingTheDataHome) {
  LiveWebServer s(root());
  s.sign_in();
  auto created = s.post("/api/v1/conversations", "{}");
  ASSERT_EQ(created.head.status, 200) << created.body;
  const std::string conversation = json::parse(created.body).at("id");
  auto bind = net::HttpRequest::put(s.server_->url("/api/v1/conversations/" + conversation + "/workspace"));
  bind.json(json{{"path", root().string()}}.dump());
  auto bound = s.server_->send(std::move(bind));
  ASSERT_EQ(bound.head.status, 200) << bound.body;

  // The refusal text is matched against this exact path, so links in it are resolved first;
  // canonical throws if the data home does not exist yet.
  const fs::path settings = fs::canonical(tarvo_home()) / "global" / "config.json";
  // Gives the byte comparison a real file to read when the server has not written one.
  if (!fs::exists(settings)) tarvo::testing::write_text_file(settings, "{}\n");
  const std::string before = tarvo::testing::read_text_file(settings);
  // Queued before the post, because the run may reach the gateway as soon as it is accepted.
  queue_write_then_answer(*s.cloud_, settings);
  auto posted = s.post("/api/v1/conversations/" + conversation + "/runs",
                       json{{"content", "改一下设置"}, {"permissionMode", "default"}}.dump());
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  // Reading the settings earlier would prove nothing, as Write might still be to come.
  ASSERT_TRUE(s.wait_run_end(json::parse(posted.body).at("runId")));

  EXPECT_EQ(tarvo::testing::read_text_file(settings), before) << "the settings were rewritten";
  auto store = core(*s.api_).store_resolver->file_store();
  ASSERT_TRUE(store);
  auto messages = storage::file_store::load_conversation_messages_json(store->root(), conversation);
  ASSERT_TRUE(messages) << messages.error().full_text();
  std::string tool_text;
  for (const auto& m : *messages)
    if (m.value("role", "") == "tool") tool_text += m.dump();
  // The call id shows that Write was asked for and answered, so unchanged settings cannot come
  // from a call that was skipped.
  EXPECT_NE(tool_text.find("call-w1"), std::string::npos) << tool_text;
  EXPECT_NE(tool_text.find("Default 模式禁止访问未授权路径：路径=" + settings.string()), std::string::npos)
      << tool_text;
}

}  // namespace
}  // namespace tarvo::web_api::test::data_home_write_road
