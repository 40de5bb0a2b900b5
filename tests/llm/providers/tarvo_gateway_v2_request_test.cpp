/*
 * Builds gateway requests from ModelRequest values and compares the result with literal JSON or
 * single fields. A request goes through build_v2_request, which consumes it and picks intent,
 * effort, capabilities, system blocks and messages; v2_request_body_text then turns the typed body
 * into the text that write_v2_request_body puts on an HTTP request. Tests that care about key
 * order or number format compare that text, while the others parse it back, where key order no
 * longer matters. Short user texts such as "hi" are deliberate inputs in effect: they add no
 * reply-language reminder to the system list.
 */
#include "llm/providers/tarvo_gateway_v2_request.h"

#include <gtest/gtest.h>

#include "llm/llm_test_support.h"

#include <cmath>

#include "common/json.h"
#include "common/json_record.h"
#include "llm/gate_log_events.h"
#include "net/http_message.h"

namespace tarvo::llm {
namespace {

using testing::GatewayV2;

// The parse result is dereferenced without a check, so callers must pass valid JSON.
nlohmann::json parsed(const char* text) { return *parse_json(text); }

// Going through the body text shows what is really sent, including which optional keys are left
// out; object keys compare equal in whatever order they were written.
nlohmann::json body_json(const providers::GatewayV2Request& body) { return *parse_json(providers::v2_request_body_text(body)); }

// Thinking stays at its default here, so a test whose result depends on reasoning has to set it.
ModelRequest user_request(std::string text) {
  ModelRequest r;
  r.messages.push_back(ChatMessage::make("user", std::move(text)));
  r.max_tokens = 1024;
  return r;
}

TEST_F(GatewayV2, BodyTextInDeclaredOrder) {
  ModelRequest r;
  r.messages.push_back(ChatMessage::make("system", "be brief"));
  // Two letters are too few for a language reminder, so "be brief" remains the only system block
  // in the expected text.
  r.messages.push_back(ChatMessage::make("user", "ok"));
  r.tools.push_back(
      {"Read", "reads", parsed(R"({"type":"object","properties":{"path":{"type":"string"}}})")});
  r.conversation_id = "conv-1";
  r.thinking = ThinkingMode::disabled();
  r.max_tokens = 2048;
  const auto body = providers::build_v2_request(std::move(r), "chat", true, true);
  const std::string client = to_json_text(encode(providers::gateway_v2_client_info()));
  // The gateway's own keys keep a fixed order, but the tool schema was parsed into nlohmann::json,
  // which sorts keys. That is why "properties" comes before "type" here although the input has
  // them the other way round.
  EXPECT_EQ(
      providers::v2_request_body_text(body),
      R"({"schema_version":"tarvo.ai.response.v1","conversation_id":"conv-1","intent":"chat","stream":true,)"
      R"("model_policy":{"mode":"auto","logical_model":"default-chat","allowed_capabilities":["text","tool_calling"],)"
      R"("reasoning":"off","provider_affinity":"conversation"},"context":{"system":[{"type":"text","text":"be brief"}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"ok"}],"is_error":false}]},)"
      R"("tools":[{"name":"Read","description":"reads","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}],)"
      R"("options":{"max_output_tokens":2048,"temperature":0.7},"client":)" +
          client + "}");
  // Checked apart from the body, which merely splices in the same client text and so could not
  // reveal a wrong value. The platform is a literal, so the test expects to run on linux-x86_64.
  EXPECT_EQ(client, R"({"name":"tarvo-desktop","version":")" TARVO_VERSION R"(","platform":"linux-x86_64"})");
}

TEST_F(GatewayV2, ProfileEffortAndCapabilities) {
  struct Case {
    std::string model;
    ThinkingMode thinking;
    bool replay;
    bool tools;
    bool images;
    std::string intent;
    std::string effort;
    std::vector<std::string> capabilities;
  };
  // Only the exact name "reasoner" selects the reasoning intent, and it gives effort high even
  // with thinking disabled; "Reasoner" and "reasoner-x" count as chat. For an enabled budget the
  // rows sit on the steps: 2047 is minimal but 2048 low, and 8191 is medium but 8192 high.
  // Capabilities are compared as a vector, so their order matters too.
  const std::vector<Case> cases = {
      {"reasoner", ThinkingMode::disabled(), false, false, false, "reasoning", "high", {"text", "reasoning"}},
      {"Reasoner", ThinkingMode::disabled(), false, false, false, "chat", "off", {"text"}},
      {"reasoner-x", ThinkingMode::adaptive(), false, false, false, "chat", "medium", {"text", "reasoning"}},
      {"chat", ThinkingMode::enabled(2047), false, false, false, "chat", "minimal", {"text", "reasoning"}},
      {"chat", ThinkingMode::enabled(2048), false, false, false, "chat", "low", {"text", "reasoning"}},
      {"chat", ThinkingMode::enabled(4096), false, false, false, "chat", "medium", {"text", "reasoning"}},
      {"chat", ThinkingMode::enabled(8191), false, false, false, "chat", "medium", {"text", "reasoning"}},
      {"chat",
       ThinkingMode::enabled(8192),
       false,
       true,
       false,
       "chat",
       "high",
       {"text", "tool_calling", "reasoning"}},
      {"chat", ThinkingMode::enabled(16384), false, false, false, "chat", "xhigh", {"text", "reasoning"}},
      {"chat",
       ThinkingMode::disabled(),
       true,
       false,
       false,
       "chat",
       "medium",
       {"text", "reasoning", "opaque_state_replay"}},
      {"reasoner",
       ThinkingMode::disabled(),
       true,
       true,
       true,
       "reasoning",
       "high",
       {"text", "tool_calling", "reasoning", "image_input", "opaque_state_replay"}},
      {"chat", ThinkingMode::disabled(), false, false, true, "chat", "off", {"text", "image_input"}},
  };
  for (const auto& c : cases) {
    ModelRequest r = user_request("hello there");
    r.thinking = c.thinking;
    // One earlier assistant message with a thinking block is enough to raise a disabled chat
    // request to medium and to add both reasoning and opaque_state_replay.
    if (c.replay) {
      auto a = ChatMessage::make("assistant", "a");
      a.thinking_blocks = std::vector<nlohmann::json>{parsed(R"({"thinking":"t"})")};
      r.messages.push_back(a);
    }
    if (c.tools) r.tools.push_back({"Read", "d", parsed("{}")});
    // The image hangs on the request's pending turn, not on a message, and must still be counted
    // as image_input.
    if (c.images) {
      AnthropicMultimodalTurn turn;
      turn.image_blocks.push_back(AnthropicImageBlock{AnthropicBase64Source{"image/png", "AAAA"}});
      r.pending_multimodal_turn = turn;
    }
    // The request is moved from here, so the checks below read only body and c.
    const auto body = providers::build_v2_request(std::move(r), c.model, true, true);
    EXPECT_EQ(body.intent, c.intent) << c.model;
    EXPECT_EQ(body.model_policy.logical_model, c.intent == "reasoning" ? "default-reasoner" : "default-chat");
    EXPECT_EQ(body.model_policy.reasoning, c.effort) << c.model << " " << c.thinking.budget_tokens;
    EXPECT_EQ(body.model_policy.allowed_capabilities, c.capabilities)
        << c.model << " " << c.thinking.budget_tokens;
  }
}

TEST_F(GatewayV2, ToolsNeedBothTheSwitchAndDefinitions) {
  // Each round lacks one condition: true runs with no definitions, false runs with a definition
  // but the switch off. Both must leave out the "tools" key and the tool_calling capability.
  for (bool include : {true, false}) {
    ModelRequest r = user_request("hello");
    // With thinking off, reasoning can't join the capability list compared below.
    r.thinking = ThinkingMode::disabled();
    if (!include) r.tools.push_back({"Read", "d", parsed("{}")});
    auto body = body_json(providers::build_v2_request(std::move(r), "chat", include, false));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["model_policy"]["allowed_capabilities"], parsed(R"(["text"])"));
    EXPECT_EQ(body["stream"], false);
  }
}

TEST_F(GatewayV2, ReplyLanguageReminder) {
  const std::string zh = "Chinese (zh-CN, 中文)";
  const std::string en = "Visible Reply Language: English.";
  struct Case {
    std::vector<std::string> users;  // oldest first
    std::string expect;              // "" no reminder
  };
  // A text that doesn't qualify falls through to an older one, so "ok" after a Chinese request
  // still gives Chinese. Code blocks, bare URLs and injected context are passed over even when
  // they contain enough letters. One ideograph is enough for Chinese, while English takes three
  // ASCII letters: "ab" gives nothing and "abc" gives English.
  const std::vector<Case> cases = {
      {{"请帮我看看", "ok"}, zh},
      {{"请帮我看看", "```cpp\nint x;\n```"}, zh},
      {{"hello there", "  https://example.com/x  "}, en},
      {{"[动态上下文] abc", "<system-reminder> abc", "# agentsMd abcdef"}, ""},
      {{"ab", "  ", "12"}, ""},
      {{"𠀀"}, zh},          // U+20000
      {{"こんにちは"}, ""},  // kana are not ideographs; no ASCII letters either
      {{"abc"}, en},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ModelRequest r;
    // An assistant reply follows each user text, so the search for the latest user request has to
    // step over replies.
    for (const auto& u : c.users) {
      r.messages.push_back(ChatMessage::make("user", u));
      r.messages.push_back(ChatMessage::make("assistant", "中文 reply"));  // never consulted
    }
    auto body = providers::build_v2_request(std::move(r), "chat", true, true);
    const auto& system = body.context.system;
    // These requests hold no system messages, so a reminder would be the sole entry and its
    // absence leaves the list empty.
    if (c.expect.empty()) {
      EXPECT_TRUE(system.empty()) << (c.users.empty() ? "" : c.users.back());
    } else {
      // Stops the test here on a wrong size, because back() on an empty vector is undefined.
      ASSERT_EQ(system.size(), 1u);
      EXPECT_NE(system.back().text.find(c.expect), std::string::npos);
      // 18 is the length of the closing tag, so nothing, not even a newline, may follow it.
      EXPECT_EQ(system.back().text.rfind("</system-reminder>"), system.back().text.size() - 18);
      EXPECT_FALSE(system.back().cache);
    }
  }
  ModelRequest r = user_request("你好");
  auto text = providers::build_v2_request(std::move(r), "chat", true, true).context.system.back().text;
  // Compares the whole reminder, so a change in wording or line breaks has to be made here as
  // well.
  EXPECT_EQ(
      text,
      "<system-reminder>\nVisible Reply Language: Chinese (zh-CN, 中文).\nThe latest natural-language user "
      "request in this turn is Chinese. All user-visible assistant prose must stay in Chinese, including "
      "brief status/narration before tool calls. Keep code, file paths, commands, API fields, proper nouns, "
      "and requested foreign-language content unchanged.\n</system-reminder>");
}

TEST_F(GatewayV2, SystemBlocksAndSystemMessages) {
  ModelRequest r = user_request("hi");
  r.messages.insert(r.messages.begin(), ChatMessage::make("system", "SECRET-SYSTEM-TEXT"));
  // Explicit blocks take the place of system messages. A true flag is written as
  // "cache":"ephemeral", and a false one leaves the key out.
  r.system_blocks = std::vector<SystemBlock>{{"block one", true}, {"block two", false}};
  auto body = body_json(providers::build_v2_request(std::move(r), "chat", true, true));
  EXPECT_EQ(body["context"]["system"], parsed(R"([{"type":"text","text":"block one","cache":"ephemeral"},
                                             {"type":"text","text":"block two"}])"));
  EXPECT_EQ(providers::v2_request_body_text(providers::build_v2_request(user_request("hi"), "chat", true, true)).find("SECRET"),
            std::string::npos);
  // Searches the whole body, so the replaced system text would also be caught if it turned up
  // among the messages.
  EXPECT_EQ(body.dump().find("SECRET-SYSTEM-TEXT"), std::string::npos);

  // Only the first non-empty system message becomes a block; no messages at all give an empty list.
  ModelRequest two;
  two.messages = {ChatMessage::make("system", ""), ChatMessage::make("system", "first"),
                  ChatMessage::make("system", "second")};
  auto b2 = body_json(providers::build_v2_request(std::move(two), "chat", true, true));
  // "second" is dropped entirely: it doesn't move into the messages, which stay empty.
  EXPECT_EQ(b2["context"], parsed(R"({"system":[{"type":"text","text":"first"}],"messages":[]})"));
}

TEST_F(GatewayV2, MessagesBecomeGatewayMessages) {
  ModelRequest r;
  auto bad_tool = ChatMessage::make("tool", "result");
  // An id that is blank after trimming can't be tied to a call, so this message is missing from
  // the output and five inputs give four messages.
  bad_tool.tool_call_id = "   ";
  bad_tool.name = "Read";
  auto good_tool = ChatMessage::make("tool", "result");
  // Ids and names of tool calls and results are trimmed alike, which keeps the result paired with
  // its call; the user text " look " keeps its spaces.
  good_tool.tool_call_id = " c1 ";
  good_tool.name = " Read ";
  good_tool.is_error = true;
  auto calls = ChatMessage::make("assistant", "");
  // The second call is left out because its arguments are an array; only object arguments are
  // kept.
  calls.tool_calls =
      std::vector<ToolCall>{{" c1 ", " Read ", parsed(R"({"p":1})")}, {"c2", "Grep", parsed("[]")}};
  // An empty string that is set still yields a thinking part, whereas all_bad below leaves it
  // unset and gets none.
  calls.thinking = "";
  auto all_bad = ChatMessage::make("assistant", "");
  // Both calls are dropped, one for its empty id and one for its non-object arguments. With
  // nothing left, the message gets an empty text part instead of an empty content list.
  all_bad.tool_calls = std::vector<ToolCall>{{"", "Read", parsed("{}")}, {"c3", "x", parsed("1")}};
  auto user = ChatMessage::make("user", " look ");
  AnthropicMultimodalTurn turn;
  turn.image_blocks = {AnthropicTextBlock{"caption"},
                       AnthropicImageBlock{AnthropicBase64Source{"image/png", "QUJD"}}};
  user.multimodal_turn = turn;
  r.messages = {user, calls, bad_tool, good_tool, all_bad};
  auto body = body_json(providers::build_v2_request(std::move(r), "chat", true, true));
  EXPECT_EQ(body["context"]["messages"], parsed(R"([
    {"role":"user","content":[{"type":"text","text":" look "},{"type":"text","text":"caption"},
                              {"type":"image","mime_type":"image/png","data":"QUJD"}],"is_error":false},
    {"role":"assistant","content":[{"type":"thinking","text":""},
                                   {"type":"tool_call","id":"c1","name":"Read","arguments":{"p":1}}],"is_error":false},
    {"role":"tool_result","content":[{"type":"text","text":"result"}],"tool_call_id":"c1","tool_name":"Read","is_error":true},
    {"role":"assistant","content":[{"type":"text","text":""}],"is_error":false}
  ])"));
}

TEST_F(GatewayV2, ThinkingBlockParts) {
  struct Case {
    const char* block;
    const char* part;
  };
  // A "thinking" key that isn't a string yields no text and doesn't fall back to "text". For the
  // source, the innermost object with a known key wins: {"model":"m"} beats the provider around
  // it, but {"other":1} gives way to the outer provider or to the top-level model. A signature
  // that isn't a string is dropped, while a null api is kept.
  const Case cases[] = {
      {R"({"thinking":5,"text":"t"})", R"({"type":"thinking","opaque":true})"},
      {R"({"data":"abc","signature":"s","source":{"provider":"p","source":{"model":"m"}}})",
       R"({"type":"thinking","text":"abc","signature":"s","opaque":true,"source":{"model":"m"}})"},
      {R"({"text":"x","source":{"provider":"p","source":{"other":1}}})",
       R"({"type":"thinking","text":"x","opaque":true,"source":{"provider":"p"}})"},
      {R"({"text":"x","model":"top","signature":7,"source":{"other":1}})",
       R"({"type":"thinking","text":"x","opaque":true,"source":{"model":"top"}})"},
      {R"({"thinking":"y","api":null,"response_id":"r","response_model":{"a":1}})",
       R"({"type":"thinking","text":"y","opaque":true,"source":{"api":null,"response_id":"r","response_model":{"a":1}}})"},
  };
  for (const auto& c : cases) {
    ModelRequest r;
    auto m = ChatMessage::make("assistant", "");
    // The second entry is not an object and must vanish, since the check below expects exactly one
    // part.
    m.thinking_blocks = std::vector<nlohmann::json>{parsed(c.block), parsed("\"not an object\"")};
    r.messages.push_back(m);
    auto body = body_json(providers::build_v2_request(std::move(r), "chat", true, true));
    EXPECT_EQ(body["context"]["messages"][0]["content"], nlohmann::json::array({parsed(c.part)})) << c.block;
  }
}

TEST_F(GatewayV2, TemperatureTexts) {
  ModelRequest r = user_request("hi");
  auto body = providers::build_v2_request(std::move(r), "chat", true, true);
  // The closing brace in the pattern proves that the number ends after 0.7; without it, longer
  // digits would match too.
  EXPECT_NE(providers::v2_request_body_text(body).find(R"("temperature":0.7})"), std::string::npos);
  // The log form widens the single-precision value to double, so the same temperature shows as
  // 0.699999988079071.
  EXPECT_NE(to_json_text(gate_log_body_json(body)).find(R"("temperature":0.699999988079071)"),
            std::string::npos);
  // JSON has no NaN, so both forms must write null.
  body.options.temperature = std::nanf("");
  EXPECT_NE(providers::v2_request_body_text(body).find(R"("temperature":null})"), std::string::npos);
  EXPECT_EQ(gate_log_body_json(body)["options"]["temperature"], nullptr);
}

TEST_F(GatewayV2, AuthorizationAndBodyOnTheRequest) {
  auto body = providers::build_v2_request(user_request("hi"), "chat", true, true);
  auto req = net::HttpRequest::post("http://x/tarvo/v2/ai/responses");
  providers::add_v2_authorization(req, "sk-1");
  providers::write_v2_request_body(req, body);
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer sk-1");
  // std::get throws if the request holds another kind of body, so this also checks that the text
  // was stored as bytes.
  const auto& bytes = std::get<net::BytesBody>(req.body);
  EXPECT_EQ(bytes.content_type, "application/json");
  EXPECT_EQ(bytes.data, providers::v2_request_body_text(body));

  auto typed = net::HttpRequest::post("http://x");
  // Set before the body is written, because the writer uses an existing Content-Type and falls
  // back to plain application/json only without one.
  typed.header("Content-Type", "application/json; charset=utf-8");
  providers::write_v2_request_body(typed, body);
  EXPECT_EQ(std::get<net::BytesBody>(typed.body).content_type, "application/json; charset=utf-8");
}

}  // namespace
}  // namespace tarvo::llm
