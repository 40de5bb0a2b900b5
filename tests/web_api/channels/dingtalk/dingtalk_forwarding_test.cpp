// The DingTalk reply forwarding over a real event queue, reply manager and the loopback DingTalk open
// platform: the five events become card operations after the thinking reaction comes down, events without
// a conversation or run are skipped (the latter logged), prompt events need their ids, and streamed
// sessions are remembered.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/token.h"
#include "support/checked_runtime.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/channels/dingtalk/dingtalk_forwarding.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace im = connector::im;
using nlohmann::json;

// Every test feeds events through `forward` and then looks at what reached the loopback platform,
// the log or the set of streamed sessions. The reply manager and that set belong to the fixture,
// so a second `forward` in the same test carries on the turn that the first one began. The ids c1
// and r1 tie the events to the reply context and the thinking reaction that `SetUp` records.
class DingtalkForwarding : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    // Set before anything below can send a request, so that all calls go to the loopback platform.
    im::dingtalk::set_dingtalk_api_base_url(api.url());
    runtime_.start();
    // The app key is new for each test, so nothing the process may keep per app key carries over
    // from one test to the next.
    im::dingtalk::DingtalkReplyContext context{{im::dingtalk::DingtalkCardTarget::Kind::Private, "u1"},
                                               "app-" + new_uuid_v4_text(),
                                               "secret",
                                               "robot",
                                               im::dingtalk::DingtalkThinkingMessage{"msg-1", "conv-1"}};
    // The manager and the context are passed as parameters and not captured: a coroutine copies
    // its by-value parameters into its own frame, while captures stay in the lambda object, here a
    // temporary.
    run([](std::shared_ptr<im::dingtalk::ReplyManager> m,
           im::dingtalk::DingtalkReplyContext c) -> async::Task<void> {
      co_await im::dingtalk::register_reply_context(m, "c1", c);
      // Recorded under the key of turn r1, the run id the events carry; this is the reaction that
      // the first delta has to recall.
      co_await im::dingtalk::record_dingtalk_thinking(m, im::dingtalk::dingtalk_turn_key("c1", "r1"), c);
    }(manager, context));
  }
  void TearDown() override {
    // Undoes `SetUp` in reverse: the runtime stops while the loopback address is still set and the
    // test's home still exists.
    runtime_.stop();
    im::dingtalk::set_dingtalk_api_base_url("");
    FreshHomeTest::TearDown();
  }
  // Wraps the task in one that returns a bool, so that `block_on` has a value to hand back; the
  // value itself means nothing.
  void run(async::Task<void> task) {
    (void)async::block_on(runtime_.executor(), [](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // Forwards `events` to their end.
  void forward(std::vector<HostEvent> events) {
    // All events are queued before the forwarding starts, which the unbounded channel allows
    // without a reader. The sender is then moved into a block that ends at once: with it gone the
    // receiver sees the end of the queue after the last event. Without that step the forwarding
    // would go on waiting for more and this call would not return.
    auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
    for (auto& e : events) ASSERT_TRUE(tx.try_send(std::move(e)));
    { auto gone = std::move(tx); }
    run(forward_dingtalk_replies(std::move(rx), manager, streamed));
  }
  bool streamed_has(const std::string& id) {
    // The set is shared with the forwarding code, so it is read under its own mutex.
    std::lock_guard lock(streamed->mutex);
    return streamed->sessions.contains(id);
  }

  tarvo::test::DingtalkOpenApiFixture api;
  std::shared_ptr<im::dingtalk::ReplyManager> manager = im::dingtalk::new_reply_manager();
  std::shared_ptr<DingtalkStreamedSessions> streamed = std::make_shared<DingtalkStreamedSessions>();
  async::Runtime runtime_{test::checked_runtime_options()};
};

HostEvent event(std::string name, json payload) { return HostEvent{std::move(name), std::move(payload)}; }

TEST_F(DingtalkForwarding, SkippedEventsSendNothing) {
  // Created before the events are forwarded, so that the lines they log are captured.
  testing::ProcessLog log("app_lib::web_api::channels");
  // One row per reason to skip: a payload that is not an object, an empty conversation id, a
  // missing run id, and an event name that is not forwarded although both ids are there. Just the
  // third is logged for c1, hence the count of one below.
  forward({event("streaming:delta", json::array()),
           event("streaming:delta", {{"conversationId", ""}, {"runId", "r1"}, {"delta", "x"}}),
           event("streaming:delta", {{"conversationId", "c1"}, {"delta", "x"}}),
           event("tool:executing", {{"conversationId", "c1"}, {"runId", "r1"}})});
  EXPECT_TRUE(api.requests().empty()) << "no recall, no card";
  EXPECT_EQ(log.messages_with("[web-api] DingTalk event missing runId session=c1").size(), 1u);
}

TEST_F(DingtalkForwarding, DeltasAndTheEndBecomeTheTurnsCard) {
  // An empty delta is enough to take the reaction down, but it neither creates a card nor marks
  // the session as streamed.
  forward({event("streaming:delta", {{"conversationId", "c1"}, {"runId", "r1"}, {"delta", ""}})});
  EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/recall").size(), 1u) << "an empty delta still recalls";
  EXPECT_TRUE(api.requests("POST", "/v1.0/card/instances").empty());
  EXPECT_FALSE(streamed_has("c1"));

  forward({event("streaming:delta", {{"conversationId", "c1"}, {"runId", "r1"}, {"delta", "hello"}}),
           event("streaming:done", {{"conversationId", "c1"}, {"runId", "r1"}})});
  EXPECT_TRUE(streamed_has("c1"));
  const auto created = api.requests("POST", "/v1.0/card/instances");
  ASSERT_EQ(created.size(), 1u);
  // The card id is built from the conversation, the run and an index, and the turn's first card
  // has index 0.
  EXPECT_EQ(json::parse(created.at(0).body).at("outTrackId"), im::dingtalk::build_card_id("c1", "r1", 0));
  // The card's updates may arrive after `forward` has returned, so this and the next check wait
  // for them instead of reading the record once.
  ASSERT_TRUE(api.wait_for("PUT", "/v1.0/card/streaming", 1));
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
      if (json::parse(r.body).at("cardData").at("cardParamMap").at("flowStatus") == "3") return true;
    return false;
  }));
  // The last streaming update is the one that counts: it holds the text and closes the stream in
  // the same request.
  const auto streamed_text = json::parse(api.requests("PUT", "/v1.0/card/streaming").back().body);
  EXPECT_EQ(streamed_text.at("content"), "hello");
  EXPECT_EQ(streamed_text.at("isFinalize"), true);
}

TEST_F(DingtalkForwarding, PromptEventsNeedTheirIds) {
  testing::ProcessLog log("app_lib::web_api::channels");
  // The run id is present but blank, which has to be treated like a missing one. The second event
  // below has a good run id and no tool call id, so each of the two logs its own refusal.
  const json ask = {
      {"conversationId", "c1"}, {"runId", "  "}, {"toolName", "Bash"}, {"toolCallId", "call-1"}};
  forward({event("permission:ask", ask),
           event("permission:ask", {{"conversationId", "c1"}, {"runId", "r1"}, {"toolName", "Bash"}})});
  EXPECT_EQ(log.messages_with("[web-api] DingTalk pending event missing required fields session=c1").size(),
            2u)
      << "a blank run id and a missing tool call id";

  // Drops the two refusals above, so that the check for "missing required fields" sees just the
  // events that follow.
  log.clear();
  testing::ProcessLog cards("app_lib::connector::im");
  const json question = {{"conversationId", "c1"},
                         {"runId", "r1"},
                         {"toolCallId", "call-2"},
                         {"interactionId", "   "},
                         {"payload", {{"questions", json::array({"继续吗？"})}}}};
  // The delta comes first so that the turn already has a card when the question arrives; the
  // question is then delivered as a follow-up card of its own.
  forward({event("streaming:delta", {{"conversationId", "c1"}, {"runId", "r1"}, {"delta", "part"}}),
           event("interaction:required", question)});
  EXPECT_TRUE(log.messages_with("missing required fields").empty()) << "the tool call id stands in";
  EXPECT_EQ(cards.messages_with("[reply-manager] delivering follow-up ask card session=c1").size(), 1u);
  // No `streaming:done` was sent, so it is the question that brings the streaming card to this
  // status.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
      if (json::parse(r.body).at("cardData").at("cardParamMap").at("flowStatus") == "3") return true;
    return false;
  }));
}

TEST_F(DingtalkForwarding, AnErrorFailsTheCard) {
  forward({event("streaming:delta", {{"conversationId", "c1"}, {"runId", "r1"}, {"delta", "x"}}),
           event("streaming:error", {{"conversationId", "c1"}, {"runId", "r1"}})});
  bool failed = false;
  // Read once, without waiting: the update for the error has to be sent by the time `forward`
  // returns.
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
    failed = failed || json::parse(r.body).at("cardData").at("cardParamMap").at("flowStatus") == "5";
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
