/*
 * Covers a tool that runs in two phases. The first run validates the questions and then fails on
 * purpose with an error carrying a pending interaction, which holds what is needed to ask the
 * user. Once the context carries an answer, the same tool instead succeeds and renders that answer
 * as text and data. The fixture supplies the context, and a test that varies it works on a copy so
 * that cases stay independent.
 */
#include "runtime/tools/builtin/team/ask_user_question.h"

#include <set>

#include <gtest/gtest.h>

#include "common/async/oneshot.h"
#include "common/json.h"
#include "storage/tarvo_home.h"
#include "support/runtime_events.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;
using builtin::team::testing::error_text;
using builtin::team::testing::TeamFixture;

// Builds n questions with distinct texts "Q0", "Q1" and so on; n of 0 gives an empty array, which
// the tests use as input just below the limit.
json questions(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({{"question", "Q" + std::to_string(i)}, {"header", "H"}, {"options", json::array()}});
  return list;
}

// The fixture shares the tool's name, so the member below has to spell the tool with its
// namespace.
class AskUserQuestionTool : public TeamFixture {
 protected:
  // The first run needs the current call in the context, because the pending interaction repeats
  // it. Tests that want it absent reset it on their own copy.
  AskUserQuestionTool() {
    context.current_tool_call_request =
        RuntimeToolCall{"call-1", "AskUserQuestion", std::nullopt, json::object()};
  }
  tools::builtin::team::AskUserQuestionTool tool;
};

TEST_F(AskUserQuestionTool, FirstRunChecksTheInputInOrder) {
  struct Case {
    json input;
    bool with_call;
    std::string error;
  };
  // Non-arrays count as zero items: the string "Q?" gives "got 0", the same text as an empty list.
  // An input that is itself an array is reported as lacking the field.
  const Case cases[] = {
      {json::array(), true, "input validation error for tool 'AskUserQuestion': missing 'questions' field"},
      {json::object(), true, "input validation error for tool 'AskUserQuestion': missing 'questions' field"},
      {json{{"questions", questions(0)}}, true,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 0"},
      {json{{"questions", questions(5)}}, true,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 5"},
      {json{{"questions", "Q?"}}, true,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 0"},
      // The input is judged before the context.
      {json{{"questions", questions(0)}}, false,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 0"},
      {json{{"questions", questions(1)}}, false,
       "tool execution failed: AskUserQuestion: missing current_tool_call_request in context"},
  };
  for (const Case& c : cases) {
    // A copy per case, so resetting the call request does not reach the next case.
    ToolExecutionContext ctx = context;
    if (!c.with_call) ctx.current_tool_call_request.reset();
    EXPECT_EQ(error_text(call_in(tool, c.input, ctx)), c.error) << c.input.dump();
  }
}

TEST_F(AskUserQuestionTool, FirstRunAsksWithAFreshIdEachTime) {
  std::set<std::string> ids;
  for (std::size_t n : {1u, 4u}) {
    // Options outside the schema's 2-4 are the schema's business, not the tool's.
    json qs = questions(n);
    // A single option, set on the first question only, must pass through to the payload unchanged.
    qs[0]["options"] = json::array({json{{"label", "only"}, {"description", "d"}}});
    ToolCallResult answer = call(tool, json{{"questions", qs}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_text(answer), "user interaction required");
    // Asking is signalled through the error channel, so the interaction is reached by testing
    // which alternative the error holds; get_if gives null for another kind instead of throwing.
    const auto* needs = std::get_if<tool_error::UserInteractionRequired>(&answer.error());
    ASSERT_TRUE(needs && needs->interaction);
    const PendingUserInteraction& asked = *needs->interaction;
    // The id has the text form of a version 4 UUID: 36 characters with the version digit at index
    // 14, after 8 digits, a hyphen, 4 digits and a hyphen. Letters must be lower case.
    EXPECT_EQ(asked.interaction_id.size(), 36u);
    EXPECT_EQ(asked.interaction_id[14], '4');
    EXPECT_EQ(asked.interaction_id.find_first_of("ABCDEF"), std::string::npos);
    ids.insert(asked.interaction_id);
    EXPECT_EQ(asked.kind, "askUserQuestion");
    EXPECT_EQ(asked.tool_name, "AskUserQuestion");
    EXPECT_EQ(asked.conversation_id, "conv-1");
    EXPECT_EQ(asked.run_id, "run-1");
    EXPECT_EQ(asked.tool_call_id, "call-1");
    EXPECT_EQ(asked.tool_call, context.current_tool_call_request);
    // Metadata that was not given appears as an explicit null instead of being left out.
    EXPECT_EQ(asked.payload.dump(), (json{{"metadata", nullptr}, {"questions", qs}}).dump());
  }
  // One id from each pass of the loop; a reused id would collapse in the set and leave one.
  EXPECT_EQ(ids.size(), 2u);
  ToolCallResult with_metadata = call(tool, json{{"questions", questions(1)}, {"metadata", {{"k", 1}}}});
  ASSERT_FALSE(with_metadata);
  EXPECT_EQ(
      std::get<tool_error::UserInteractionRequired>(with_metadata.error()).interaction->payload["metadata"],
      (json{{"k", 1}}));
}

// Keys are ordered by their bytes, so "B" comes before the Chinese question, whose UTF-8 form
// starts with a byte above 0x7F. Strings and arrays alike are printed as JSON, hence the quotes
// around "x" and the brackets around the list.
TEST_F(AskUserQuestionTool, ReplayListsAnswersInByteOrder) {
  struct Case {
    json answer;
    std::string content;
    json data_answers;
    bool annotations;
  };
  const std::string tail = ". You can now continue with the user's answers in mind.";
  // An answer without an "answers" object lists nothing but still succeeds. Free text leaves the
  // data empty, whereas a non-object under "answers" is kept there as it came.
  const Case cases[] = {
      {json{{"answers", {{"b", "x"}, {"a", json::array({"1", "2"})}}}},
       "User has answered your questions: \"a\"=[\"1\",\"2\"], \"b\"=\"x\"" + tail,
       json{{"a", json::array({"1", "2"})}, {"b", "x"}}, false},
      {json{{"answers", {{"Which?", "A"}}}, {"annotations", {{"Which?", {{"notes", "n"}}}}}},
       "User has answered your questions: \"Which?\"=\"A\"" + tail, json{{"Which?", "A"}}, true},
      {json{{"answers", {{"选哪个？", "甲"}, {"B", {{"n", 1}}}}}},
       "User has answered your questions: \"B\"={\"n\":1}, \"选哪个？\"=\"甲\"" + tail,
       json{{"选哪个？", "甲"}, {"B", {{"n", 1}}}}, false},
      {json::object(), "User has answered your questions: " + tail, json::object(), false},
      {json("free text"), "User has answered your questions: " + tail, json::object(), false},
      {json{{"answers", "not an object"}}, "User has answered your questions: " + tail, json("not an object"),
       false},
  };
  for (const Case& c : cases) {
    // The replay is recognised by the answer alone: an input the first run would refuse still works.
    ToolExecutionContext ctx = context;
    ctx.interaction_answer = c.answer;
    // The replay must not depend on the pending call either, though the first run refuses to go on
    // without it.
    ctx.current_tool_call_request.reset();
    ToolCallResult result = call_in(tool, json{{"questions", questions(0)}}, ctx);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->tool_name, "AskUserQuestion");
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->content, c.content) << c.answer.dump();
    EXPECT_EQ(result->data["answers"], c.data_answers) << c.answer.dump();
    // The key is present only when the answer brought annotations, not as a null.
    EXPECT_EQ(result->data.contains("annotations"), c.annotations) << c.answer.dump();
    EXPECT_EQ(result->data["questions"], questions(0));
  }
  ToolExecutionContext ctx = context;
  ctx.interaction_answer = json::object();
  ToolCallResult bare = call_in(tool, json("no object"), ctx);
  ASSERT_TRUE(bare);
  // An input that is no object gives an empty question list rather than a failure. The exact text
  // also shows that no annotations key is added.
  EXPECT_EQ(bare->data.dump(), R"({"answers":{},"questions":[]})");
}

}  // namespace
}  // namespace tarvo::runtime::tools
