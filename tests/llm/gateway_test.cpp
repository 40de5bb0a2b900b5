/*
 * Checks the gateway's classifier, provider configuration and request builder by calling them
 * directly, and its streaming, complete-message and fallback calls by running them against the
 * loopback cloud fixture. The suite's base class gives each test a fresh harness `h_`, default
 * `settings_` and the fake run registry. A test that needs a special cloud answer sets it before
 * the call, runs the coroutine through `h_->run`, then reads what was left behind: the request
 * bodies the cloud received, the application log, or gate.log. Bodies are indexed in call order,
 * so `at(1)` belongs to the second call of a test.
 */
#include "llm/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/uuid.h"
#include "llm/gateway_test_support.h"
#include "support/wait.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;
using tarvo::llm::testing::AppLog;
using tarvo::llm::testing::GatewayHarness;

TEST_F(LlmGateway, ClassifiesByTheFirstKeywordListThatMatches) {
  struct Case {
    std::vector<ChatMessage> messages;
    TaskKind kind;
  };
  // The expected kinds show that the last user message alone is read. "写个脚本" followed by a user's
  // "谢谢" gives General, while "搜索一下" still gives Search although an assistant message holding
  // "code" comes after it. System and assistant text never counts, and a history with no user
  // message, or no message at all, falls back to General. Upper-case keywords match too.
  const Case cases[] = {
      {user_says("请给我一份薪酬报告"), TaskKind::Analysis},  // "薪酬" of the first list is inside it
      {user_says("Write some PYTHON for me"), TaskKind::CodeGen},
      {user_says("ΣΤΑΤΙΣΤΙΚΗ and STATISTICS"), TaskKind::Analysis},
      {user_says("please LOOKUP the market data"), TaskKind::Search},
      {user_says("hello there"), TaskKind::General},
      {{ChatMessage::make("user", "写个脚本"), ChatMessage::make("assistant", "ok"),
        ChatMessage::make("user", "谢谢")},
       TaskKind::General},
      {{ChatMessage::make("user", "搜索一下"), ChatMessage::make("assistant", "code")}, TaskKind::Search},
      {{ChatMessage::make("system", "code"), ChatMessage::make("assistant", "script")}, TaskKind::General},
      {{}, TaskKind::General},
  };
  // Kinds are compared by name so that a failure prints words. The empty case needs the guard,
  // because `back()` on an empty vector is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(task_kind_name(classify_task(c.messages)), std::string(task_kind_name(c.kind)))
        << (c.messages.empty() ? "" : c.messages.back().content);
}

TEST_F(LlmGateway, ProviderConfigurationFromTheSettings) {
  auto config = resolve_provider_config(TaskKind::General, settings_);
  EXPECT_EQ(config.provider, "tarvo-v2");
  EXPECT_EQ(config.api_key, "sk-setting");
  EXPECT_EQ(config.model_hint, "cloud-hint");
  EXPECT_EQ(config.gateway_model, "chat");
  EXPECT_TRUE(config.include_tools);
  // A model type in the settings replaces the default "chat", so the same settings object gives a
  // different `gateway_model` on the next call. The configuration is a snapshot: the earlier
  // `config` must be resolved again to see the change.
  settings_.cloud_model_type = "reasoner-x";
  EXPECT_EQ(resolve_provider_config(TaskKind::Search, settings_).gateway_model, "reasoner-x");
}

TEST_F(LlmGateway, RequestBuilderPutsTheSystemAndLeadingMessagesInFront) {
  struct Case {
    std::optional<std::string> system;
    std::optional<std::string> leading;
    std::vector<ChatMessage> given;
    std::vector<std::string> roles_contents;
  };
  // An empty system prompt differs from an absent one: the empty string still produces a "system:"
  // message, while nullopt adds nothing. The leading text becomes a user message placed after any
  // system message, including one already in the history, so "old", "m" with leading "L" becomes
  // old, L, m. With no system message it comes first.
  const Case cases[] = {
      {"S", "L", user_says("m"), {"system:S", "user:L", "user:m"}},
      {std::string(), std::nullopt, user_says("m"), {"system:", "user:m"}},
      {std::nullopt,
       "L",
       {ChatMessage::make("system", "old"), ChatMessage::make("user", "m")},
       {"system:old", "user:L", "user:m"}},
      {std::nullopt, "L", {ChatMessage::make("assistant", "a")}, {"user:L", "assistant:a"}},
      {std::nullopt, "L", {}, {"user:L"}},
      {"S", std::nullopt, {}, {"system:S"}},
  };
  auto config = resolve_provider_config(TaskKind::General, settings_);
  for (const auto& c : cases) {
    auto r = build_model_request(c.given, config, true, c.system, c.leading, std::nullopt, 10, settings_,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Each message is flattened to "role:content", so one vector comparison covers the count, the
    // order and both values.
    std::vector<std::string> got;
    for (const auto& m : r.messages) got.push_back(m.role + ":" + m.content);
    EXPECT_EQ(got, c.roles_contents);
    EXPECT_FLOAT_EQ(r.temperature, 0.7f);
    EXPECT_FALSE(r.pending_multimodal_turn);
  }
}

TEST_F(LlmGateway, RequestBuilderThinkingToolsAndIdentifiers) {
  struct Case {
    const char* type;
    ThinkingMode::Kind kind;
    std::uint32_t budget;
  };
  settings_.thinking_budget_tokens = 8000;
  auto config = resolve_provider_config(TaskKind::General, settings_);
  // The type is matched exactly, so "ENABLED" counts as disabled. The budget of 8000 stays in the
  // settings for every case but reaches the request only for "enabled"; the other kinds carry 0.
  for (const Case c :
       {Case{"enabled", ThinkingMode::Kind::Enabled, 8000}, Case{"ENABLED", ThinkingMode::Kind::Disabled, 0},
        Case{"adaptive", ThinkingMode::Kind::Adaptive, 0}, Case{"disabled", ThinkingMode::Kind::Disabled, 0},
        Case{"", ThinkingMode::Kind::Disabled, 0}}) {
    // `config` was resolved before the loop, so a changed type can take effect only because the
    // builder reads `settings_` itself.
    settings_.thinking_type = c.type;
    auto r = build_model_request({}, config, false, std::nullopt, std::nullopt, std::nullopt, 10, settings_,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(r.thinking.kind, c.kind) << c.type;
    EXPECT_EQ(r.thinking.budget_tokens, c.budget) << c.type;
  }

  std::vector<ToolDefinition> tools = {{"Read", "reads", nlohmann::json::object()}};
  // The last three arguments are the conversation, trace and run ids, in that order. Two are empty
  // strings, to show that an empty id is dropped like an absent one while "t-1" is kept.
  auto with_tools = build_model_request({}, config, true, std::nullopt, std::nullopt, tools, 5, settings_,
                                        std::vector<SystemBlock>{{"b", true}}, std::string(""),
                                        std::string("t-1"), std::string(""));
  ASSERT_EQ(with_tools.tools.size(), 1u);
  EXPECT_EQ(with_tools.tools[0].name, "Read");
  EXPECT_FALSE(with_tools.conversation_id);
  EXPECT_EQ(with_tools.trace_id, "t-1");
  EXPECT_FALSE(with_tools.run_id);
  ASSERT_TRUE(with_tools.system_blocks);
  EXPECT_EQ(with_tools.max_tokens, 5u);

  // The configuration has the last word on tools: with this flag off, even a list passed in
  // explicitly is left out.
  config.include_tools = false;
  EXPECT_TRUE(build_model_request({}, config, true, std::nullopt, std::nullopt, tools, 5, settings_,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                  .tools.empty());
}

TEST_F(LlmGateway, MultimodalTurnGoesToTheLastUserMessageOnly) {
  AnthropicMultimodalTurn turn;
  turn.image_blocks.resize(1);
  turn.image_count = 1;
  AnthropicMultimodalTurn earlier;
  earlier.image_count = 9;
  std::vector<ChatMessage> given = {ChatMessage::make("user", "first"), ChatMessage::make("user", "last"),
                                    ChatMessage::make("assistant", "a")};
  // The last user message already holds a turn with count 9, so reading 1 afterwards proves that
  // the new turn replaces the old one. The message sits before an assistant message, so the search
  // goes by role and not by position.
  given[1].multimodal_turn = earlier;
  History messages(std::move(given));
  attach_multimodal_turn(messages, turn);
  EXPECT_FALSE(messages[0].multimodal_turn);
  ASSERT_TRUE(messages[1].multimodal_turn);
  EXPECT_EQ(messages[1].multimodal_turn->image_count, 1u);

  // Without a user message there is nowhere to attach the turn, and the history stays as it was.
  History none = {ChatMessage::make("assistant", "a")};
  attach_multimodal_turn(none, turn);
  EXPECT_FALSE(none[0].multimodal_turn);
  History empty_turn = user_says("x");
  // A default turn, with no blocks and a zero count, is not attached even though a user message is
  // there.
  attach_multimodal_turn(empty_turn, AnthropicMultimodalTurn{});
  EXPECT_FALSE(empty_turn[0].multimodal_turn);
}

TEST_F(LlmGateway, ChineseTurnCarriesTheReplyLanguageReminderInGateLog) {
  std::vector<SystemBlock> blocks = {{"base prompt", true}};
  std::optional<std::string> none, conv = std::string("conv-zh"), run = std::string("run-zh");
  auto r = h_->run(stream_message({ChatMessage::make("user", "你好")}, std::nullopt, blocks, std::nullopt,
                                  h_->gateway(), settings_, std::string("base prompt"), none, conv, none, run,
                                  1024));
  ASSERT_TRUE(r) << r.error().message();
  // The stream is read to its end and destroyed before the log is read, so that records it queues
  // are in place when `gate_records()` flushes the writer.
  h_->drain(*r->events);
  r->events.reset();
  const nlohmann::json* body = nullptr;
  // `body` will point into this vector, so the records need a name that outlives the loop; looping
  // over the returned temporary would leave the pointer dangling. If several requests were logged,
  // the last one is used.
  auto records = tarvo::llm::testing::gate_records();
  for (const auto& rec : records)
    if (rec.value("event", "") == "gateway.request") body = &rec["body"];
  ASSERT_NE(body, nullptr);
  const auto& system = (*body)["context"]["system"];
  // At least two blocks are needed for the next checks to mean anything: the caller's prompt must
  // stay first and the reminder must come last.
  ASSERT_GE(system.size(), 2u);
  EXPECT_EQ(system[0]["text"], "base prompt");
  EXPECT_TRUE(system.back()["text"].get<std::string>().starts_with(
      "<system-reminder>\nVisible Reply Language: Chinese"))
      << system.back();
  EXPECT_EQ((*body)["run_id"], "run-zh");
}

TEST_F(LlmGateway, RefusedKeyWithoutAccountIsReturnedAsItIs) {
  h_->cloud().set_gateway_mode(test::GatewayMode::Unauthorized401);
  // No account manager was made in this test, so there is no session key to renew. The 401 comes
  // back from opening the stream, and the single recorded request shows that nothing was retried.
  auto r = stream(user_says("hi"), std::string("c"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("401"), std::string::npos);
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
}

// A compaction sends the whole transcript as its last user message. Reading megabytes for keywords would hold
// the I/O thread (the harness's runtime fails a test whose handler holds it), so such a message is read on
// the blocking pool, to the same kind.
TEST_F(LlmGateway, ATranscriptSizedUserMessageIsClassifiedOffTheIoThread) {
  h_->cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input":3,"output":1}})");
  // `AppLog` notes the log's length when it is made, so it has to exist before the call whose
  // lines are counted.
  AppLog log;
  std::optional<std::string> none;
  // The filler is 2 << 20 = 2,097,152 bytes and the keyword comes after it, so a classifier that
  // looked only at the start would answer General.
  const std::string transcript = std::string(std::size_t{2} << 20, 'r') + " and a regression";
  auto reply =
      h_->run(complete_message(user_says(transcript), std::nullopt, h_->gateway(), settings_, none, none));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(log.lines_with("[llm-route] task=Analysis ").size(), 1u);
}

TEST_F(LlmGateway, CompleteMessageAsksForAShortSweptReplyWithoutIdentifiers) {
  h_->cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"Hi [PERSON_3], call PHONE_12"}],"stop_reason":"end_turn","usage":{"input":3,"output":4}})");
  AppLog log;
  std::optional<std::string> none;
  auto reply = h_->run(complete_message(user_says("title please"), std::nullopt, h_->gateway(), settings_,
                                        std::string("sys"), none));
  ASSERT_TRUE(reply) << reply.error().message();
  // Both forms are swept, the bracketed and the bare placeholder, while the token count is taken
  // from the answer's usage unchanged.
  EXPECT_EQ(reply->text, "Hi [已脱敏], call [已脱敏]");
  EXPECT_EQ(reply->output_tokens, 4u);
  EXPECT_EQ(log.lines_with("[llm-route] task=General provider=tarvo-v2 model_type=chat model_hint=cloud-hint "
                           "tools=true cloud_gateway_mode=V2 gate_log_expected=true conv=- run=-")
                .size(),
            1u);
  auto body = h_->cloud().gateway_bodies().at(0);
  // The caller passes no limit, so 4096 is what `complete_message` asks for by itself.
  EXPECT_EQ(body["options"]["max_output_tokens"], 4096);
  EXPECT_EQ(body["stream"], false);
  for (const char* id : {"conversation_id", "trace_id", "run_id"}) EXPECT_FALSE(body.contains(id)) << id;
  // Without a list of its own the request carries the gateway's default list: every catalog entry, in its
  // order, with its schema.
  const auto catalog = llm::testing::test_tool_catalog();
  ASSERT_TRUE(body.contains("tools"));
  // The size is asserted first, because the loop indexes both lists by position.
  ASSERT_EQ(body["tools"].size(), catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(body["tools"][i]["name"], catalog[i].name);
    EXPECT_EQ(body["tools"][i]["parameters"], catalog[i].parameters) << catalog[i].name;
  }

  // A list given by the caller replaces the default catalog, so "Judge" is at index 0.
  std::vector<ToolDefinition> tools = {{"Judge", "answers", nlohmann::json{{"type", "object"}}}};
  ASSERT_TRUE(h_->run(complete_message(user_says("judge"), tools, h_->gateway(), settings_, none, none)));
  EXPECT_EQ(h_->cloud().gateway_bodies().at(1)["tools"][0]["name"], "Judge");
  // Neither call was linked to a run.
  EXPECT_TRUE(fake_runs_->links().empty());
}

TEST_F(LlmGateway, FallbackLogsItsConversationAndSendsOnlyGivenBlocks) {
  AppLog log;
  std::optional<std::string> none;
  AnthropicMultimodalTurn turn;
  turn.image_blocks.push_back(AnthropicImageBlock{AnthropicBase64Source{"image/png", "iVBORw0KGgo="}});
  turn.image_count = 1;
  auto reply = h_->run(send_non_stream_fallback(user_says("look"), {}, std::nullopt, turn, h_->gateway(),
                                                settings_, none, none, none, none, none, 300));
  ASSERT_TRUE(reply) << reply.error().message();
  // No answer was set in this test, so this text is the cloud fixture's default reply.
  EXPECT_EQ(reply->text, "Hello world");
  EXPECT_EQ(
      log.lines_with("Sending (non-stream fallback) task General to provider 'tarvo-v2' conv=None").size(),
      1u);
  auto body = h_->cloud().gateway_bodies().at(0);
  EXPECT_EQ(body["options"]["max_output_tokens"], 300);
  // The image data is looked for in the whole serialized body, so the check does not depend on
  // where the block is placed.
  const std::string text = to_json_text(body);
  EXPECT_NE(text.find("iVBORw0KGgo="), std::string::npos) << text;

  // The quote in the id shows how the log line writes it: c"7 appears escaped inside Some("..."),
  // whereas the call without an id logged None.
  std::optional<std::string> conv = "c\"7";
  ASSERT_TRUE(h_->run(send_non_stream_fallback(user_says("again"), {SystemBlock{"block text", true}},
                                               std::nullopt, std::nullopt, h_->gateway(), settings_, none,
                                               none, conv, none, none, 300)));
  EXPECT_EQ(log.lines_with("conv=Some(\"c\\\"7\")").size(), 1u);
  EXPECT_EQ(to_json_text(h_->cloud().gateway_bodies().at(1)["context"]["system"][0]["text"]),
            "\"block text\"");
}

}  // namespace
}  // namespace tarvo::llm_test
