// The runtime's run registry behind the model gateway's seam: the legacy run a call without one registers,
// the stop of a conversation's run reaching the call in progress, and the registry operations the gateway's
// callers use, with their log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "llm/gateway_test_support.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "support/wait.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;
using tarvo::llm::testing::AppLog;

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

// The gateway's suite over the runtime's registry in place of the fake.
class GatewayRuns : public LlmGateway {
 protected:
  std::shared_ptr<llm::ModelCallRuns> make_runs() override { return registry_; }
  runtime::run::RuntimeRunRegistry& registry() { return *registry_; }

 private:
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry_ = std::make_shared<runtime::run::RuntimeRunRegistry>();
};

TEST_F(GatewayRuns, StreamedCallWithoutAccountUsesTheSettingKeyAndALegacyRun) {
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
  EXPECT_EQ(log.lines_with(
                   "[LLM-REQ] messages=2 tools=" + std::to_string(llm::testing::test_tool_catalog().size()) +
                   " system_prompt_chars=18 max_tokens=1024 temp=0.7")
                .size(),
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
    auto guard = runtime::run::lock_run_registry(registry());
    ASSERT_EQ(guard->count("conv-1"), 1u);
    EXPECT_EQ(guard->at("conv-1").run_id, "legacy-conv-1");
    EXPECT_EQ(guard->at("conv-1").task_id, first->task_id);
  }
  auto second = stream(user_says("again"), std::string("conv-1"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->task_id, first->task_id);
  {
    auto guard = runtime::run::lock_run_registry(registry());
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
  EXPECT_EQ(runtime::run::lock_run_registry(registry())->at("conv-owned").run_id, "legacy-conv-owned");

  // A gateway without a run registry still streams; nothing can stop its calls.
  h_->gateway().run_registry.reset();
  auto unregistered = stream(user_says("x"), std::string("conv-2"));
  ASSERT_TRUE(unregistered) << unregistered.error().message();
  EXPECT_EQ(h_->drain(*unregistered->events), (std::vector<std::string>{"Hello", " world"}));
}

TEST_F(GatewayRuns, CancelledRunFailsBeforeAnythingIsSent) {
  ASSERT_TRUE(runtime::run::mark_gateway_busy(registry(), "conv-c",
                                         runtime::run::NewRun{"run-1", async::CancelSignalSender()}));
  runtime::run::cancel_streaming_task(registry(), "conv-c");
  auto r = stream(user_says("hi"), std::string("conv-c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Conversation cancelled before stream started");
  EXPECT_TRUE(h_->cloud().gateway_requests().empty());

  // A new run for the conversation replaces the cancelled one and the call goes through.
  ASSERT_TRUE(runtime::run::mark_gateway_busy(registry(), "conv-c",
                                         runtime::run::NewRun{"run-2", async::CancelSignalSender()}));
  EXPECT_TRUE(stream(user_says("hi"), std::string("conv-c")));
}

TEST_F(GatewayRuns, StoppingTheRunStopsTheCallDuringAnAttemptAndDuringAWait) {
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
      runtime::run::cancel_streaming_task(registry(),
                                     conv);  // sent either way, so a miss fails instead of hanging
    });
    auto r = stream(user_says("hi"), conv);
    stopper.join();
    ASSERT_TRUE(reached) << (in_wait ? "the call never began its wait" : "no request reached the gateway");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCancelledBeforeProviderStream);
    EXPECT_EQ(h_->cloud().gateway_requests().size(), before + 1);
  }
}

TEST_F(GatewayRuns, RunRegistryOperationsAndTheirLogLines) {
  auto& reg = registry();
  AppLog log;
  ASSERT_TRUE(runtime::run::mark_gateway_busy(reg, "a", runtime::run::NewRun{"run-a", async::CancelSignalSender()}));
  ASSERT_TRUE(runtime::run::mark_gateway_busy(reg, "b", runtime::run::NewRun{"run-b", async::CancelSignalSender()}));
  EXPECT_EQ(log.lines_with("Gateway marked busy for conversation b (active=2)").size(), 1u);

  auto refused = runtime::run::mark_gateway_busy(reg, "a", runtime::run::NewRun{"run-a2", async::CancelSignalSender()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This conversation is already processing.");
  EXPECT_TRUE(log.lines_with("Gateway marked busy for conversation a (active=").size() == 1u);

  runtime::run::clear_active_task(reg, "a", "other-run");
  EXPECT_TRUE(log.lines_with("Cleared active task").empty());
  EXPECT_EQ(runtime::run::lock_run_registry(reg)->count("a"), 1u);
  runtime::run::clear_active_task(reg, "a", "run-a");
  EXPECT_EQ(log.lines_with("Cleared active task: conversation_id=a, run_id=run-a").size(), 1u);

  runtime::run::clear_active_task_for_conversation(reg, "nobody");
  EXPECT_EQ(log.lines_with("Cleared active task").size(), 1u);
  ASSERT_TRUE(stream(user_says("hi"), std::string("legacy-conv")));
  runtime::run::clear_active_task_for_conversation(reg, "legacy-conv");
  EXPECT_EQ(
      log.lines_with("Cleared active task: conversation_id=legacy-conv, run_id=legacy-legacy-conv").size(),
      1u);

  runtime::run::cancel_streaming_task(reg, "unknown");
  EXPECT_EQ(log.lines_with("Cancelled streaming task for conversation: unknown").size(), 1u);
  auto receiver = runtime::run::lock_run_registry(reg)->at("b").cancel.subscribe();
  runtime::run::cancel_streaming_task(reg, "b");
  EXPECT_TRUE(receiver.current());
  EXPECT_EQ(runtime::run::lock_run_registry(reg)->count("b"), 1u);
}

}  // namespace
}  // namespace tarvo::llm_test
