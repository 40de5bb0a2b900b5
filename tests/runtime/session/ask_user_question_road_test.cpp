// The whole road of one AskUserQuestion call through the query engine, the interaction control plane and a
// session's interaction request.
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/oneshot.h"
#include "common/json.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/tool_interaction.h"
#include "runtime/tools/builtin/team/ask_user_question.h"
#include "runtime/tools/builtin/team/team_fixture.h"
#include "runtime/tools/tool_dispatcher.h"
#include "storage/tarvo_home.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

// Shares its name with the tool class, so the tool itself is written as
// tools::builtin::team::AskUserQuestionTool below. The fixture adds nothing to TeamFixture, from
// which it takes rt, the runtime handed to run_on.
class AskUserQuestionTool : public builtin::team::testing::TeamFixture {};

// The whole road of one question: the call goes through the query engine and the real dispatcher, the
// request is parked in the interaction control plane, the user's answer is submitted there, and the same
// call replayed with that answer gives the text the model reads.
TEST_F(AskUserQuestionTool, AskedParkedAnsweredAndReplayed) {
  auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  dispatcher->register_tool(std::make_shared<tools::builtin::team::AskUserQuestionTool>());
  auto engine = std::make_shared<query_engine::QueryEngine>();
  engine->dispatcher = dispatcher;
  engine->bus = events::new_event_bus();
  engine->run_context =
      runtime::agent::AgentRunContext{"conv-1", "run-1", run::PermissionMode::Default, cancellation::new_cancellation_handle()};
  const json input{
      {"questions", json::array({{{"question", "Which?"},
                                  {"header", "Pick"},
                                  {"options", json::array({{{"label", "A"}, {"description", "a"}},
                                                           {{"label", "B"}, {"description", "b"}}})}}})}};
  const RuntimeToolCall asked_call{"call-7", "AskUserQuestion", std::nullopt, input};

  // No answer is passed here, so the tool cannot finish and the call ends as InteractionRequired;
  // the replay further down passes the answer as an extra last argument.
  auto first = runtime::testing::run_on(rt, query_engine::execute_tool_call(engine, engine->run_context, asked_call));
  ASSERT_TRUE(first && first->has_value());
  // get_if gives null for another outcome, so the assertion below stops the test before the
  // pointer is read.
  const auto* pending = std::get_if<query_engine::outcome::InteractionRequired>(&**first);
  ASSERT_NE(pending, nullptr);
  ASSERT_TRUE(pending->interaction);
  const PendingUserInteraction asked = *pending->interaction;
  EXPECT_EQ(asked.tool_call, asked_call);
  EXPECT_EQ(asked.tool_call_id, "call-7");

  // The dispatcher's record names the interaction.
  bool recorded = false;
  std::ifstream metrics(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
  for (std::string line; std::getline(metrics, line);) {
    // A line that does not parse is skipped, and value() supplies a default for an absent key
    // instead of throwing. If several records match call-7, the last one decides the result.
    auto record = parse_json(line);
    if (record && record->value("event", "") == "interaction.required.received" &&
        record->value("toolCallId", "") == "call-7")
      recorded = record->value("payload", json::object()).value("interactionId", "") == asked.interaction_id;
  }
  EXPECT_TRUE(recorded);

  run::InteractionControlPlane plane(storage::registered_data_home_dir());
  // Registering has to come before the answer is submitted: it lists the question under its
  // conversation and returns the receiver on which the answer arrives.
  auto receiver = plane.register_pending_interaction(session::interaction_request_from_tool(asked));
  ASSERT_TRUE(receiver) << receiver.error().message();
  auto listed = plane.list_conversation_interactions("conv-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "askUserQuestion");
  EXPECT_EQ(listed[0].tool_name, "AskUserQuestion");
  EXPECT_EQ(listed[0].payload, asked.payload);

  // The answer is keyed by the question's text, so the pair "Which?" and "B" comes back in the
  // final text as "Which?"="B".
  const json submitted{{"answers", {{"Which?", "B"}}}};
  ASSERT_TRUE(plane.resolve_pending_interaction(asked.interaction_id, run::interaction_answer::Submit{submitted}));
  // The answer was submitted before this wait begins, so the channel has to hold it until it is
  // read.
  auto answer = runtime::testing::run_on(rt, receiver->receive());
  ASSERT_TRUE(answer && answer->has_value());
  const json given = std::get<run::interaction_answer::Submit>(**answer).value;
  EXPECT_TRUE(plane.list_conversation_interactions("conv-1").empty());

  // The replay uses the call stored with the interaction, not the local asked_call, which shows
  // that the parked copy is enough to run the tool again.
  auto replayed = runtime::testing::run_on(
      rt, query_engine::execute_tool_call(engine, engine->run_context, *asked.tool_call, std::nullopt, given));
  ASSERT_TRUE(replayed && replayed->has_value());
  const auto* done = std::get_if<query_engine::outcome::Completed>(&**replayed);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->result.is_error);
  EXPECT_EQ(done->tool_call_id, "call-7");
  EXPECT_EQ(
      done->result.content,
      "User has answered your questions: \"Which?\"=\"B\". You can now continue with the user's answers in "
      "mind.");
  EXPECT_EQ(done->result.data["questions"], input["questions"]);
}

}  // namespace
}  // namespace tarvo::runtime::tools
