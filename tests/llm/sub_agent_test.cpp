/*
 * Runs tables of tool calls through parse_tool_call_arguments, which checks a ready ToolCall, and
 * tool_call_from_json, which reads a stored one. The first is held to its exact error text or the
 * trimmed id and name, the second to the call it yields or to a refusal. The helper j builds the
 * JSON values for both tables.
 */
#include "llm/sub_agent.h"

#include <gtest/gtest.h>

#include "llm/llm_test_support.h"

#include "common/json.h"

namespace tarvo::llm {
namespace {

using testing::GatewayV2;

// The text must be valid JSON, since the parse result is dereferenced unchecked.
nlohmann::json j(const char* text) { return *parse_json(text); }

TEST_F(GatewayV2, ToolCallChecksRunInOrder) {
  struct Case {
    ToolCall call;
    std::string error;  // empty: passes
  };
  // The first row breaks id, name and arguments at once and expects the id error, which fixes the
  // order of the checks. Messages quote trimmed values: " a " is reported as a.
  const Case cases[] = {
      {{"   ", "", nlohmann::json::array()}, "tool_call id is empty"},
      {{" a ", "  ", j("{}")}, "tool_call name is empty for id a"},
      {{"a", "Read", j("[1]")}, "tool_call arguments must be a JSON object for id a name Read"},
      {{"a", " Read ", nullptr}, "tool_call arguments must be a JSON object for id a name Read"},
      {{" a ", " Read ", j(R"({"p":1})")}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_call_arguments(c.call);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, "a");
      EXPECT_EQ(r->name, "Read");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(GatewayV2, StoredToolCallShapes) {
  struct Case {
    const char* json;
    std::optional<nlohmann::json> arguments;  // none: refused
    const char* name = "Read";
  };
  // Arguments held as a string are decoded under "function" but refused beside a top-level name.
  // Missing arguments become {}, and an empty top-level name gives way to the function's.
  const Case cases[] = {
      {R"({"id":"c1","name":"Read","arguments":{"p":"a"}})", j(R"({"p":"a"})")},
      {R"({"id":"c1","name":"Read","arguments":"{\"p\":\"a\"}"})", std::nullopt},
      {R"({"id":"c1","function":{"name":"Read","arguments":"{\"p\":\"a\"}"}})", j(R"({"p":"a"})")},
      {R"({"id":"c1","function":{"name":"Read","arguments":"not json"}})", std::nullopt},
      {R"({"id":"c1","function":{"name":"Read"}})", j("{}")},
      {R"({"id":"c1","name":"","function":{"name":"Grep","arguments":{}}})", j("{}"), "Grep"},
      {R"({"id":"c1","name":""})", std::nullopt},
      {R"({"id":" ","name":"Read","arguments":{}})", std::nullopt},
      {R"({"name":"Read","arguments":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto call = tool_call_from_json(j(c.json));
    if (!c.arguments) {
      EXPECT_FALSE(call) << c.json;
      continue;
    }
    ASSERT_TRUE(call) << c.json;
    EXPECT_EQ(call->id, "c1");
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->arguments, *c.arguments) << c.json;
  }
  EXPECT_EQ(parse_json_or_keep_string("[1"), nlohmann::json("[1"));
}

}  // namespace
}  // namespace tarvo::llm
