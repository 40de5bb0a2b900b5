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
#include "runtime/run/gateway_runs.h"
#include "support/wait.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;
using tarvo::llm::testing::AppLog;
using tarvo::llm::testing::GatewayHarness;

std::vector<ChatMessage> user_says(const std::string& text) { return {ChatMessage::make("user", text)}; }

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = tarvo::test::kWaitLimit) {
  return tarvo::test::wait_until(done, limit);
}

// A clock whose sleeps never end by themselves (only an abort ends one) and that tells when one began.
class HeldClock final : public async::Clock {
 public:
  MonoTime now() const override { return {}; }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  async::Task<void> sleep_until(MonoTime) override {
    sleeps_ += 1;
    co_await async::sleep_for(std::chrono::hours(1));  // far beyond the test: only an abort ends it
  }
  std::size_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::size_t> sleeps_{0};
};

TEST_F(LlmGateway, ClassifiesByTheFirstKeywordListThatMatches) {
  struct Case {
    std::vector<ChatMessage> messages;
    TaskKind kind;
  };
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
  for (const Case c :
       {Case{"enabled", ThinkingMode::Kind::Enabled, 8000}, Case{"ENABLED", ThinkingMode::Kind::Disabled, 0},
        Case{"adaptive", ThinkingMode::Kind::Adaptive, 0}, Case{"disabled", ThinkingMode::Kind::Disabled, 0},
        Case{"", ThinkingMode::Kind::Disabled, 0}}) {
    settings_.thinking_type = c.type;
    auto r = build_model_request({}, config, false, std::nullopt, std::nullopt, std::nullopt, 10, settings_,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(r.thinking.kind, c.kind) << c.type;
    EXPECT_EQ(r.thinking.budget_tokens, c.budget) << c.type;
  }

  std::vector<ToolDefinition> tools = {{"Read", "reads", nlohmann::json::object()}};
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
  given[1].multimodal_turn = earlier;
  History messages(std::move(given));
  attach_multimodal_turn(messages, turn);
  EXPECT_FALSE(messages[0].multimodal_turn);
  ASSERT_TRUE(messages[1].multimodal_turn);
  EXPECT_EQ(messages[1].multimodal_turn->image_count, 1u);

  History none = {ChatMessage::make("assistant", "a")};
  attach_multimodal_turn(none, turn);
  EXPECT_FALSE(none[0].multimodal_turn);
  History empty_turn = user_says("x");
  attach_multimodal_turn(empty_turn, AnthropicMultimodalTurn{});
  EXPECT_FALSE(empty_turn[0].multimodal_turn);
}

TEST_F(LlmGateway, StreamedCallWithoutAccountUsesTheSettingKeyAndALegacyRun) {
  h_->cloud().set_session_key("sk-setting");
  AppLog log;
  auto first = stream({ChatMessage::make("user", "写一段代码")}, std::string("conv-1"), std::nullopt,
                      std::string("secret system text"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(h_->drain(*first->events), (std::vector<std::string>{"Hello", " world"}));
  ASSERT_TRUE(Uuid::parse(first->task_id));
  EXPECT_FALSE(first->cancel.current());

  EXPECT_EQ(log.lines_with("[llm-route] task=CodeGen provider=tarvo-v2 model_type=chat model_hint=cloud-hint "
                           "tools=true cloud_gateway_mode=V2 gate_log_expected=true conv=conv-1 run=-")
                .size(),
            1u);
  EXPECT_EQ(
      log.lines_with("[LLM-REQ] messages=2 tools=35 system_prompt_chars=18 max_tokens=1024 temp=0.7").size(),
      1u);
  EXPECT_EQ(
      log.lines_with("[LLM-REQ] msg[0] role=system tc_id=- tool_calls=0 content='[system prompt redacted; "
                     "chars=18]'\xE2\x80\xA6")
          .size(),
      1u);
  EXPECT_TRUE(log.lines_with("secret system text").empty());
  EXPECT_EQ(
      log.lines_with("dispatch_stream: provider=tarvo-v2, api_key_len=10, model_hint='cloud-hint'").size(),
      1u);

  std::string first_task;
  {
    auto guard = runtime::lock_run_registry(h_->registry());
    ASSERT_EQ(guard->count("conv-1"), 1u);
    EXPECT_EQ(guard->at("conv-1").run_id, "legacy-conv-1");
    EXPECT_EQ(guard->at("conv-1").task_id, first->task_id);
  }
  auto second = stream(user_says("again"), std::string("conv-1"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->task_id, first->task_id);
  {
    auto guard = runtime::lock_run_registry(h_->registry());
    EXPECT_EQ(guard->size(), 1u);
    EXPECT_EQ(guard->at("conv-1").run_id, "legacy-conv-1");
    EXPECT_EQ(guard->at("conv-1").task_id, second->task_id);
  }
  // An absent conversation shows as "-".
  ASSERT_TRUE(stream(user_says("x"), std::nullopt));
  EXPECT_EQ(log.lines_with("gate_log_expected=true conv=- run=-").size(), 1u);
  ASSERT_EQ(h_->cloud().gateway_bodies().size(), 3u);
  EXPECT_FALSE(h_->cloud().gateway_bodies()[2].contains("conversation_id"));
  EXPECT_EQ(h_->cloud().gateway_requests()[0].header("Authorization"), "Bearer sk-setting");

  // The owned form carries no trace or run id and no system blocks.
  StreamMessageArguments owned;
  owned.messages = user_says("owned call");
  owned.gateway = h_->gateway_handle();
  owned.settings = settings_;
  owned.conversation_id = "conv-owned";
  owned.max_tokens = 77;
  auto owned_stream = h_->run(stream_message_owned(std::move(owned)));
  ASSERT_TRUE(owned_stream) << owned_stream.error().message();
  const auto owned_body = h_->cloud().gateway_bodies().back();
  EXPECT_EQ(owned_body["conversation_id"], "conv-owned");
  EXPECT_EQ(owned_body["options"]["max_output_tokens"], 77);
  EXPECT_FALSE(owned_body.contains("run_id"));
  EXPECT_FALSE(owned_body.contains("trace_id"));
  EXPECT_EQ(runtime::lock_run_registry(h_->registry())->at("conv-owned").run_id, "legacy-conv-owned");

  // A gateway without a run registry still streams; nothing can stop its calls.
  h_->gateway().run_registry.reset();
  auto unregistered = stream(user_says("x"), std::string("conv-2"));
  ASSERT_TRUE(unregistered) << unregistered.error().message();
  EXPECT_EQ(h_->drain(*unregistered->events), (std::vector<std::string>{"Hello", " world"}));
}

TEST_F(LlmGateway, ChineseTurnCarriesTheReplyLanguageReminderInGateLog) {
  std::vector<SystemBlock> blocks = {{"base prompt", true}};
  std::optional<std::string> none, conv = std::string("conv-zh"), run = std::string("run-zh");
  auto r = h_->run(stream_message({ChatMessage::make("user", "你好")}, std::nullopt, blocks, std::nullopt,
                                  h_->gateway(), settings_, std::string("base prompt"), none, conv, none, run,
                                  1024));
  ASSERT_TRUE(r) << r.error().message();
  h_->drain(*r->events);
  r->events.reset();
  const nlohmann::json* body = nullptr;
  auto records = tarvo::llm::testing::gate_records();
  for (const auto& rec : records)
    if (rec.value("event", "") == "gateway.request") body = &rec["body"];
  ASSERT_NE(body, nullptr);
  const auto& system = (*body)["context"]["system"];
  ASSERT_GE(system.size(), 2u);
  EXPECT_EQ(system[0]["text"], "base prompt");
  EXPECT_TRUE(system.back()["text"].get<std::string>().starts_with(
      "<system-reminder>\nVisible Reply Language: Chinese"))
      << system.back();
  EXPECT_EQ((*body)["run_id"], "run-zh");
}

TEST_F(LlmGateway, CancelledRunFailsBeforeAnythingIsSent) {
  ASSERT_TRUE(runtime::mark_gateway_busy(h_->registry(), "conv-c",
                                         runtime::NewRun{"run-1", async::CancelSignalSender()}));
  runtime::cancel_streaming_task(h_->registry(), "conv-c");
  auto r = stream(user_says("hi"), std::string("conv-c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Conversation cancelled before stream started");
  EXPECT_TRUE(h_->cloud().gateway_requests().empty());

  // A new run for the conversation replaces the cancelled one and the call goes through.
  ASSERT_TRUE(runtime::mark_gateway_busy(h_->registry(), "conv-c",
                                         runtime::NewRun{"run-2", async::CancelSignalSender()}));
  EXPECT_TRUE(stream(user_says("hi"), std::string("conv-c")));
}

TEST_F(LlmGateway, StoppingTheRunStopsTheCallDuringAnAttemptAndDuringAWait) {
  // The stalled attempt never gets an answer and the wait between attempts never ends by itself: a call
  // that returns with the cancellation text was ended by the stop (no wall-clock bound needed).
  HeldClock held;
  h_->gateway().clock = &held;
  for (auto mode : {test::GatewayMode::StallBeforeHead, test::GatewayMode::Always503}) {
    h_->cloud().set_gateway_mode(mode);
    const std::size_t before = h_->cloud().gateway_requests().size();
    const std::size_t sleeps_before = held.sleeps();
    const bool in_wait = mode == test::GatewayMode::Always503;
    const std::string conv = in_wait ? "conv-wait" : "conv-attempt";
    bool reached = false;
    std::thread stopper([&] {
      // The attempt is under way once its request is in; the wait once the clock sleeps.
      reached = in_wait ? wait_until([&] { return held.sleeps() > sleeps_before; })
                        : h_->cloud().wait_for_gateway_requests(before + 1);
      runtime::cancel_streaming_task(h_->registry(), conv);  // sent either way, so a miss fails instead of hanging
    });
    auto r = stream(user_says("hi"), conv);
    stopper.join();
    ASSERT_TRUE(reached) << (in_wait ? "the call never began its wait" : "no request reached the gateway");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCancelledBeforeProviderStream);
    EXPECT_EQ(h_->cloud().gateway_requests().size(), before + 1);
  }
}

TEST_F(LlmGateway, RefusedKeyWithoutAccountIsReturnedAsItIs) {
  h_->cloud().set_gateway_mode(test::GatewayMode::Unauthorized401);
  auto r = stream(user_says("hi"), std::string("c"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("401"), std::string::npos);
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
}

TEST_F(LlmGateway, CompleteMessageAsksForAShortSweptReplyWithoutIdentifiers) {
  h_->cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"Hi [PERSON_3], call PHONE_12"}],"stop_reason":"end_turn","usage":{"input":3,"output":4}})");
  AppLog log;
  std::optional<std::string> none;
  auto reply = h_->run(complete_message(user_says("title please"), std::nullopt, h_->gateway(), settings_,
                                        std::string("sys"), none));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "Hi [已脱敏], call [已脱敏]");
  EXPECT_EQ(reply->output_tokens, 4u);
  EXPECT_EQ(log.lines_with("[llm-route] task=General provider=tarvo-v2 model_type=chat model_hint=cloud-hint "
                           "tools=true cloud_gateway_mode=V2 gate_log_expected=true conv=- run=-")
                .size(),
            1u);
  auto body = h_->cloud().gateway_bodies().at(0);
  EXPECT_EQ(body["options"]["max_output_tokens"], 4096);
  EXPECT_EQ(body["stream"], false);
  for (const char* id : {"conversation_id", "trace_id", "run_id"}) EXPECT_FALSE(body.contains(id)) << id;
  // Without a list of its own the request carries the gateway's default list: every catalog entry, "Bash"
  // included, with its schema.
  ASSERT_TRUE(body.contains("tools"));
  ASSERT_EQ(body["tools"].size(), 35u);
  std::vector<std::string> names;
  for (const auto& tool : body["tools"]) names.push_back(tool.at("name"));
  EXPECT_NE(std::find(names.begin(), names.end(), "Bash"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PowerShell"), names.end());
  EXPECT_EQ(names.front(), "Read");
  EXPECT_EQ(
      to_json_text(body["tools"][9]["parameters"]),
      R"({"properties":{"offset":{"default":0,"description":"起始行偏移（默认 0）","minimum":0,"type":"integer"},)"
      R"("task_id":{"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"}},)"
      R"("required":["task_id"],"type":"object"})");

  std::vector<ToolDefinition> tools = {{"Judge", "answers", nlohmann::json{{"type", "object"}}}};
  ASSERT_TRUE(h_->run(complete_message(user_says("judge"), tools, h_->gateway(), settings_, none, none)));
  EXPECT_EQ(h_->cloud().gateway_bodies().at(1)["tools"][0]["name"], "Judge");
  // Nothing of either call touched the run registry.
  EXPECT_TRUE(runtime::lock_run_registry(h_->registry())->empty());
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
  EXPECT_EQ(reply->text, "Hello world");
  EXPECT_EQ(
      log.lines_with("Sending (non-stream fallback) task General to provider 'tarvo-v2' conv=None").size(),
      1u);
  auto body = h_->cloud().gateway_bodies().at(0);
  EXPECT_EQ(body["options"]["max_output_tokens"], 300);
  const std::string text = to_json_text(body);
  EXPECT_NE(text.find("iVBORw0KGgo="), std::string::npos) << text;

  std::optional<std::string> conv = "c\"7";
  ASSERT_TRUE(h_->run(send_non_stream_fallback(user_says("again"), {SystemBlock{"block text", true}},
                                               std::nullopt, std::nullopt, h_->gateway(), settings_, none,
                                               none, conv, none, none, 300)));
  EXPECT_EQ(log.lines_with("conv=Some(\"c\\\"7\")").size(), 1u);
  EXPECT_EQ(to_json_text(h_->cloud().gateway_bodies().at(1)["context"]["system"][0]["text"]),
            "\"block text\"");
}

TEST_F(LlmGateway, RunRegistryOperationsAndTheirLogLines) {
  auto& reg = h_->registry();
  AppLog log;
  ASSERT_TRUE(runtime::mark_gateway_busy(reg, "a", runtime::NewRun{"run-a", async::CancelSignalSender()}));
  ASSERT_TRUE(runtime::mark_gateway_busy(reg, "b", runtime::NewRun{"run-b", async::CancelSignalSender()}));
  EXPECT_EQ(log.lines_with("Gateway marked busy for conversation b (active=2)").size(), 1u);

  auto refused = runtime::mark_gateway_busy(reg, "a", runtime::NewRun{"run-a2", async::CancelSignalSender()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This conversation is already processing.");
  EXPECT_TRUE(log.lines_with("Gateway marked busy for conversation a (active=").size() == 1u);

  runtime::clear_active_task(reg, "a", "other-run");
  EXPECT_TRUE(log.lines_with("Cleared active task").empty());
  EXPECT_EQ(runtime::lock_run_registry(reg)->count("a"), 1u);
  runtime::clear_active_task(reg, "a", "run-a");
  EXPECT_EQ(log.lines_with("Cleared active task: conversation_id=a, run_id=run-a").size(), 1u);

  runtime::clear_active_task_for_conversation(reg, "nobody");
  EXPECT_EQ(log.lines_with("Cleared active task").size(), 1u);
  ASSERT_TRUE(stream(user_says("hi"), std::string("legacy-conv")));
  runtime::clear_active_task_for_conversation(reg, "legacy-conv");
  EXPECT_EQ(
      log.lines_with("Cleared active task: conversation_id=legacy-conv, run_id=legacy-legacy-conv").size(),
      1u);

  runtime::cancel_streaming_task(reg, "unknown");
  EXPECT_EQ(log.lines_with("Cancelled streaming task for conversation: unknown").size(), 1u);
  auto receiver = runtime::lock_run_registry(reg)->at("b").cancel.subscribe();
  runtime::cancel_streaming_task(reg, "b");
  EXPECT_TRUE(receiver.current());
  EXPECT_EQ(runtime::lock_run_registry(reg)->count("b"), 1u);
}

}  // namespace
}  // namespace tarvo::llm_test
