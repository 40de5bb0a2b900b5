#include "runtime/chat/turn_steering.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using K = ContinuationDecision::Kind;

TEST(OutputContinuation, ThreeInARowThenTheLimit) {
  std::uint64_t count = 0;
  const std::optional<std::string> cut = "max_tokens";
  for (int i = 0; i < 3; ++i) {
    ContinuationDecision d = decide_output_continuation(count, cut, i == 1 ? "" : "part");
    ASSERT_EQ(d.kind, K::Continue);
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[0], (json{{"role", "assistant"}, {"content", i == 1 ? "" : "part"}}));
    EXPECT_EQ(d.messages[1], (json{{"role", "user"}, {"isMeta", true}, {"content", kContinuationPrompt}}));
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(decide_output_continuation(count, cut, "x").kind, K::LimitReached);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(kContinuationLimitNotice.size(), 98u);
  EXPECT_EQ(kContinuationPrompt.find("directly — no apology"), 17u);
}

TEST(OutputContinuation, OnlyTheMaxTokensStopReason) {
  for (const std::optional<std::string>& reason :
       {std::optional<std::string>(), std::optional<std::string>("tool_use"), std::optional<std::string>("end_turn"),
        std::optional<std::string>("MAX_TOKENS")}) {
    std::uint64_t count = 0;
    EXPECT_EQ(decide_output_continuation(count, reason, "x").kind, K::NotCut) << reason.value_or("none");
    EXPECT_EQ(count, 0u);
  }
}

TEST(IterationGuards, RepeatedImageGuard) {
  const llm::ToolCall image{"1", "ImageTask", json::object()};
  const llm::ToolCall read{"2", "Read", json::object()};
  EXPECT_FALSE(blocks_repeated_image(0, {image}));
  EXPECT_TRUE(blocks_repeated_image(1, {read, image}));
  EXPECT_FALSE(blocks_repeated_image(2, {read, llm::ToolCall{"3", "imagetask", json::object()}}));
  const json r = repeated_image_reminder();
  EXPECT_EQ(r["isMeta"], true);
  EXPECT_EQ(r["content"].get<std::string>().rfind("<system-reminder>本轮的 ImageTask 已成功生成图片。", 0), 0u);
  EXPECT_TRUE(r["content"].get<std::string>().ends_with("等待用户基于预览提出明确修改要求。</system-reminder>"));
}

TEST(IterationGuards, StopHookSelection) {
  std::vector<HookDefinition> hooks = {
      {std::nullopt, "a", std::nullopt, HookEvent::Stop},  {std::nullopt, "b", "__stop__", HookEvent::Stop},
      {std::nullopt, "c", "Bash", HookEvent::Stop},        {std::nullopt, "d", std::nullopt, HookEvent::PostTool},
  };
  std::vector<std::string> selected;
  for (const auto& h : select_stop_hooks(hooks)) selected.push_back(h.command);
  EXPECT_EQ(selected, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stop_hook_input(true, "x").dump(), R"({"content":"x","stop_reason":"cancelled"})");
  EXPECT_EQ(stop_hook_input(false, "").dump(), R"({"content":"","stop_reason":"content_complete"})");
}

// Real hook processes through the hook runner: each script records its standard input and prints its output.
class StopHooks : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    dir_ = tarvo::testing::program_test_home().root() / "stop-hooks";
    std::filesystem::create_directories(dir_);
    rt_.start();
  }
  std::shared_ptr<const std::vector<HookDefinition>> hook_printing(const std::string& output, int code = 0) {
    std::ofstream(dir_ / "out.json") << output;
    const std::string command = "cat > '" + (dir_ / "input.json").string() + "'; echo run >> '" +
                                (dir_ / "runs").string() + "'; cat '" + (dir_ / "out.json").string() +
                                "'; exit " + std::to_string(code);
    return std::make_shared<const std::vector<HookDefinition>>(
        std::vector<HookDefinition>{{10, command, std::nullopt, HookEvent::Stop}});
  }
  StopHookDecision run(std::shared_ptr<const std::vector<HookDefinition>> hooks, std::string answer = "answer") {
    auto r = runtime::testing::run_on(rt_, run_stop_hooks(std::move(hooks), dir_, false, std::move(answer), state_));
    return r ? *r : StopHookDecision{};
  }
  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::filesystem::path dir_;
  std::shared_ptr<StopHookState> state_ = std::make_shared<StopHookState>();
  async::Runtime rt_{async::Runtime::Options{1, 2}};
};

TEST_F(StopHooks, TwoBlockingMessagesBlockOnceAndOnlyOnce) {
  auto hooks = hook_printing(R"({"blockingErrors":["first","second"],"stopReason":"why"})");
  StopHookDecision d = run(hooks, "the answer");
  ASSERT_EQ(d.kind, StopHookDecision::Kind::Block);
  EXPECT_EQ(d.messages, (std::vector<json>{json{{"role", "user"}, {"isMeta", true}, {"content", "first"}},
                                           json{{"role", "user"}, {"isMeta", true}, {"content", "second"}}}));
  EXPECT_TRUE(state_->blocked);
  EXPECT_EQ(state_->stop_reason, "why");
  std::ifstream in(dir_ / "input.json");
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(json::parse(input), (json{{"content", "the answer"}, {"stop_reason", "content_complete"}}));
  EXPECT_EQ(run(hooks).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(runs(), 1);
}

TEST_F(StopHooks, PreventContinuationFinishesWithTheReason) {
  StopHookDecision d = run(hook_printing(R"({"preventContinuation":true,"stopReason":"enough"})"));
  EXPECT_EQ(d.kind, StopHookDecision::Kind::Finish);
  EXPECT_TRUE(state_->prevent_continuation);
  EXPECT_EQ(state_->stop_reason, "enough");
  EXPECT_FALSE(state_->blocked);
}

TEST_F(StopHooks, FailuresAndNoHooksProceed) {
  EXPECT_EQ(run(nullptr).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run(std::make_shared<const std::vector<HookDefinition>>()).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run(hook_printing("not json at all", 1)).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run(hook_printing("{}", 0)).kind, StopHookDecision::Kind::Proceed);
  // An answer the runner cannot write as JSON is a runner error: ignored.
  EXPECT_EQ(run(hook_printing(R"({"blockingErrors":["x"]})"), std::string("\xff")).kind,
            StopHookDecision::Kind::Proceed);
  EXPECT_FALSE(state_->blocked);
}

}  // namespace
}  // namespace tarvo::runtime::chat
