#include "runtime/tools/builtin/team/ask_user_question.h"

#include <set>

#include <gtest/gtest.h>

namespace tarvo::runtime::tools::team {
namespace {

using nlohmann::json;

json questions(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({{"question", "Q" + std::to_string(i)}, {"header", "H"}, {"options", json::array()}});
  return list;
}

const json kCall{{"id", "call-1"}, {"name", "AskUserQuestion"}};

TEST(AskUserQuestionTool, FirstRunChecksTheInputInOrder) {
  struct Case {
    json input;
    std::optional<json> call;
    std::string error;
  };
  const Case cases[] = {
      {json::array(), kCall, "input validation error for tool 'AskUserQuestion': missing 'questions' field"},
      {json::object(), kCall, "input validation error for tool 'AskUserQuestion': missing 'questions' field"},
      {json{{"questions", questions(0)}}, kCall,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 0"},
      {json{{"questions", questions(5)}}, kCall,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 5"},
      {json{{"questions", "Q?"}}, kCall,
       "input validation error for tool 'AskUserQuestion': questions must have 1-4 items, got 0"},
      {json{{"questions", questions(1)}}, std::nullopt,
       "tool execution failed: AskUserQuestion: missing current_tool_call_request in context"},
  };
  for (const Case& c : cases) {
    auto request = ask_user_question_request(c.input, "conv-1", "run-1", "call-1", c.call);
    ASSERT_FALSE(request) << c.input.dump();
    EXPECT_EQ(tool_error_text(request.error()), c.error);
  }
}

TEST(AskUserQuestionTool, FirstRunAsksWithAFreshIdEachTime) {
  std::set<std::string> ids;
  for (std::size_t n : {1u, 4u}) {
    auto request = ask_user_question_request(json{{"questions", questions(n)}}, "conv-1", "run-1", "call-1", kCall);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->interaction_id.size(), 36u);
    EXPECT_EQ(request->interaction_id[14], '4');
    ids.insert(request->interaction_id);
    EXPECT_EQ(request->tool_call, kCall);
    EXPECT_EQ(request->conversation_id, "conv-1");
    EXPECT_EQ(request->tool_call_id, "call-1");
    EXPECT_EQ(request->payload, (json{{"metadata", nullptr}, {"questions", questions(n)}}));
  }
  EXPECT_EQ(ids.size(), 2u);
  auto with_metadata = ask_user_question_request(json{{"questions", questions(1)}, {"metadata", {{"k", 1}}}},
                                                 "c", "r", "t", kCall);
  ASSERT_TRUE(with_metadata);
  EXPECT_EQ(with_metadata->payload["metadata"], (json{{"k", 1}}));
}

TEST(AskUserQuestionTool, ReplayListsAnswersInByteOrder) {
  struct Case {
    json answer;
    std::string content;
    json data_answers;
    bool annotations;
  };
  const std::string tail = ". You can now continue with the user's answers in mind.";
  const Case cases[] = {
      {json{{"answers", {{"b", "x"}, {"a", json::array({"1", "2"})}}}},
       "User has answered your questions: \"a\"=[\"1\",\"2\"], \"b\"=\"x\"" + tail,
       json{{"a", json::array({"1", "2"})}, {"b", "x"}}, false},
      {json{{"answers", {{"Which?", "A"}}}, {"annotations", {{"Which?", {{"notes", "n"}}}}}},
       "User has answered your questions: \"Which?\"=\"A\"" + tail, json{{"Which?", "A"}}, true},
      {json::object(), "User has answered your questions: " + tail, json::object(), false},
      {json("free text"), "User has answered your questions: " + tail, json::object(), false},
      {json{{"answers", "not an object"}}, "User has answered your questions: " + tail, json("not an object"), false},
  };
  for (const Case& c : cases) {
    // The replay does not look at the input again: one that the first run would refuse still works.
    const ToolResult result = ask_user_question_replay(json{{"questions", questions(0)}}, c.answer);
    EXPECT_EQ(result.tool_name, "AskUserQuestion");
    EXPECT_EQ(result.content, c.content) << c.answer.dump();
    EXPECT_EQ(result.data["answers"], c.data_answers) << c.answer.dump();
    EXPECT_EQ(result.data.contains("annotations"), c.annotations) << c.answer.dump();
    EXPECT_EQ(result.data["questions"], questions(0));
  }
  EXPECT_EQ(ask_user_question_replay(json::object(), json::object()).data["questions"], json::array());
}

}  // namespace
}  // namespace tarvo::runtime::tools::team
