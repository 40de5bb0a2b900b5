// Card reply streaming on a manual clock against the loopback DingTalk open platform: a burst of deltas is
// one push 400 ms after its first, a delta during a push brings one more push 400 ms later, the final text
// finishes the card (and removes it, also when the finish fails), a failed turn's card gets its failure
// update (and is removed without a token), and an ask closes the card so the turn's next text opens the
// card of the next sequence.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "connector/im/dingtalk/card_streaming.h"
#include "reply_test_support.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CardStreaming : public DingtalkReplyTest {
 protected:
  std::size_t flag_entries() {
    return run([](std::shared_ptr<im::dingtalk::ReplyManager> m) -> async::Task<std::size_t> {
      auto guard = co_await m->stream_flags->mutex.lock();
      co_return m->stream_flags->value.size();
    }(manager));
  }
  // Waits until the update task sleeps (or, with 0, until no task sleeps).
  void await_sleepers(std::size_t n) {
    ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == n; })) << "sleepers " << clock->sleepers();
  }
  // Lets a sleeping update task push and end, so no task outlives the test.
  void drain() {
    await_sleepers(1);
    clock->advance(400ms);
    ASSERT_TRUE(test::wait_until([&] { return flag_entries() == 0; }));
  }
  void delta(const std::string& text, bool final = false) {
    run_void(im::dingtalk::reply_stream_task(manager, "s1", text, final));
  }
};

TEST_F(CardStreaming, TenDeltasWithinAHundredMillisecondsAreOnePush) {
  store_card("s1", "r1", card("r1"));
  std::string all;
  for (int i = 0; i < 10; ++i) {
    const std::string piece = "p" + std::to_string(i);
    all += piece;
    delta(piece);
    if (i == 0) await_sleepers(1);
    if (i < 9) clock->advance(10ms);
  }
  EXPECT_TRUE(api.requests("PUT", kStream).empty()) << "nothing before 400 ms";
  EXPECT_EQ(clock->sleepers(), 1u) << "one task for the burst";
  clock->advance(310ms);
  ASSERT_TRUE(api.wait_for("PUT", kStream, 1));
  ASSERT_TRUE(test::wait_until([&] { return flag_entries() == 0; })) << "the burst leaves no task behind";
  const auto pushes = api.requests("PUT", kStream);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(body_of(pushes.at(0)).at("content"), all);
  EXPECT_EQ(body_of(pushes.at(0)).at("isFinalize"), false);
  EXPECT_EQ(body_of(pushes.at(0)).at("outTrackId"), "card-x");
  const auto inputting = api.requests("PUT", kInstances);
  ASSERT_EQ(inputting.size(), 1u) << "the first push switches the card to inputting";
  EXPECT_EQ(body_of(inputting.at(0)).at("cardData").at("cardParamMap").at("flowStatus"), "2");
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(CardStreaming, ADeltaDuringAPushBringsOneMorePushLater) {
  store_card("s1", "r1", card("r1"));
  api.hold("PUT", kStream);
  delta("a");
  await_sleepers(1);
  clock->advance(400ms);
  ASSERT_TRUE(api.wait_held(1));
  delta("b");
  api.release();
  await_sleepers(1);
  EXPECT_EQ(api.requests("PUT", kStream).size(), 1u);
  clock->advance(400ms);
  ASSERT_TRUE(api.wait_for("PUT", kStream, 2));
  ASSERT_TRUE(test::wait_until([&] { return flag_entries() == 0; }));
  const auto pushes = api.requests("PUT", kStream);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(body_of(pushes.at(0)).at("content"), "a");
  EXPECT_EQ(body_of(pushes.at(1)).at("content"), "ab");
  EXPECT_EQ(api.requests("PUT", kInstances).size(), 1u) << "inputting once";
}

TEST_F(CardStreaming, FinalTextFinishesAndRemovesTheCardWhateverTheFinishGives) {
  struct Case {
    const char* what;
    int finish_status;  // of the finished update; 0: 200
    bool token_fails;
    const char* log;
  };
  const Case cases[] = {
      {"finished", 0, false, "[reply-manager] finished reply for session s1"},
      {"finished update refused", 500, false, "[dingtalk-card] FINISHED PUT 500 Internal Server Error"},
      {"no token", 0, true, "[reply-manager] finish_card failed: DingTalk token request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.set_answer("PUT", kInstances, c.finish_status);
    api.set_token_failure(c.token_fails ? 503 : 0);
    manager = im::dingtalk::new_reply_manager(clock);
    app_key = "app-" + new_uuid_v4_text();
    const std::size_t puts_before = api.requests("PUT").size();
    testing::ProcessLog log("app_lib::connector::im");
    store_card("s1", "r1", card("r1"));
    delta("a");
    await_sleepers(1);
    delta("b", true);
    ASSERT_TRUE(test::wait_until([&] { return !bound("s1", "r1"); })) << "the card is removed";
    ASSERT_TRUE(
        test::wait_until([&] { return !log.messages_with("finished reply for session s1").empty(); }));
    EXPECT_FALSE(log.messages_with(c.log).empty());
    clock->advance(400ms);
    await_sleepers(0);
    const auto puts = api.requests("PUT");
    if (c.token_fails) {
      EXPECT_EQ(puts.size(), puts_before) << "nothing reaches the card without a token";
      continue;
    }
    // inputting, the last streamed text, the finished update; the sleeping task pushed nothing.
    ASSERT_EQ(puts.size() - puts_before, 3u);
    const json last_stream = body_of(puts.at(puts_before + 1));
    EXPECT_EQ(last_stream.at("content"), "ab");
    EXPECT_EQ(last_stream.at("isFinalize"), true);
    const json finished = body_of(puts.at(puts_before + 2));
    EXPECT_EQ(finished.at("cardData").at("cardParamMap").at("flowStatus"), "3");
    EXPECT_EQ(finished.at("cardUpdateOptions").at("updateCardDataByKey"), true);
  }
}

TEST_F(CardStreaming, FinalTextForACardWithoutIdRemovesItSilently) {
  store_card("s1", "r1", card("r1", std::nullopt));
  testing::ProcessLog log("app_lib::connector::im");
  delta("x", true);
  ASSERT_TRUE(test::wait_until([&] { return !bound("s1", "r1"); }));
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(CardStreaming, FailedTurnsCardGetsItsFailureUpdateAndGoesEvenWithoutAToken) {
  EXPECT_TRUE(run(im::dingtalk::fail_card(manager, "s1"))) << "no card, nothing left streaming";
  EXPECT_TRUE(api.requests().empty()) << "no card, nothing to do";

  store_card("s1", "r1", card("r1"));
  EXPECT_TRUE(run(im::dingtalk::fail_card(manager, "s1")));
  EXPECT_FALSE(bound("s1", "r1"));
  const auto puts = api.requests("PUT", kInstances);
  ASSERT_EQ(puts.size(), 1u);
  const json expected = {{"outTrackId", "card-x"},
                         {"cardData",
                          {{"cardParamMap",
                            {{"flowStatus", "5"},
                             {"msgContent", "处理失败，请稍后重试"},
                             {"staticMsgContent", ""},
                             {"sys_full_json_obj", "{\"order\":[\"msgContent\"]}"},
                             {"config", "{\"autoLayout\":true}"}}}}},
                         {"cardUpdateOptions", {{"updateCardDataByKey", true}}}};
  EXPECT_EQ(puts.at(0).body, expected.dump());
  EXPECT_FALSE(puts.at(0).header("x-acs-dingtalk-access-token").empty());

  app_key = "app-" + new_uuid_v4_text();
  api.set_token_failure(500, "down");
  testing::ProcessLog log("app_lib::connector::im");
  store_card("s2", "r2", card("r2"));
  EXPECT_FALSE(run(im::dingtalk::fail_card(manager, "s2"))) << "the chat still shows the card streaming";
  EXPECT_FALSE(bound("s2", "r2"));
  EXPECT_EQ(api.requests("PUT", kInstances).size(), 1u);
  EXPECT_EQ(log.messages_with("[reply-manager] fail_card via dispatch failed: DingTalk token request failed: "
                              "500 Internal Server Error down")
                .size(),
            1u);
}

TEST_F(CardStreaming, AnAskClosesTheCardAndTheNextTextOpensTheNextSequence) {
  run_void(im::dingtalk::register_reply_context(manager, "s1", context()));
  store_card("s1", "r1", card("r1"));
  run_void(
      im::dingtalk::finish_card_with_ask(manager, im::dingtalk::CardAsk{"s1", "r1", "  ", "call-1", ""}));
  EXPECT_FALSE(bound("s1", "r1"));
  const auto puts = api.requests("PUT", kInstances);
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(body_of(puts.back()).at("cardData").at("cardParamMap").at("msgContent"),
            "需要你补充信息后我才能继续。")
      << "no line feeds before the text of an empty card";

  ASSERT_TRUE(run(im::dingtalk::run_bound_reply(manager, "s1", "r1", "next", false)));
  const auto creates = api.requests("POST", kInstances);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(body_of(creates.at(0)).at("outTrackId"), im::dingtalk::build_card_id("s1", "r1", 1));
  EXPECT_TRUE(bound("s1", "r1"));
  const auto delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(body_of(delivered.at(0)).at("openSpaceId"), "dtv1.card//IM_ROBOT.user-1");
  drain();
}

// What the channel's plain-text road was given, in order.
struct SentTexts {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> texts;
};

async::Task<bool> record_text(std::shared_ptr<SentTexts> sent, std::string session_id, std::string text) {
  std::lock_guard lock(sent->mutex);
  sent->texts.emplace_back(std::move(session_id), std::move(text));
  co_return true;
}

TEST_F(CardStreaming, AnAskWithoutACardGoesAsPlainText) {
  struct Case {
    const char* what;
    bool with_card;
    std::string prompt;
    std::vector<std::pair<std::string, std::string>> texts;
  };
  const Case cases[] = {
      {"on the card", true, "允许执行吗？", {}},
      {"no card", false, "允许执行吗？", {{"s1", "允许执行吗？"}}},
      {"no card, empty prompt", false, " ", {{"s1", "需要你补充信息后我才能继续。"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager = im::dingtalk::new_reply_manager(clock);
    auto sent = std::make_shared<SentTexts>();
    manager->send_text = [sent](std::string session_id, std::string text) {
      return record_text(sent, std::move(session_id), std::move(text));
    };
    if (c.with_card) store_card("s1", "r1", card("r1"));
    run_void(im::dingtalk::deliver_follow_up_ask_card(
        manager, im::dingtalk::CardAsk{"s1", "r1", c.prompt, "call-1", ""}));
    std::lock_guard lock(sent->mutex);
    EXPECT_EQ(sent->texts, c.texts);
  }
}

TEST_F(CardStreaming, BoundReplyTreatsACardOfAnotherRunAsNone) {
  run_void(im::dingtalk::register_reply_context(
      manager, "s1", context(im::dingtalk::DingtalkCardTarget::Kind::Group, "grp")));
  store_card("s1", "r1", card("r-old"));
  ASSERT_TRUE(run(im::dingtalk::run_bound_reply(manager, "s1", "r1", "hi", false)));
  const auto creates = api.requests("POST", kInstances);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(body_of(creates.at(0)).at("outTrackId"), im::dingtalk::build_card_id("s1", "r1", 0));
  const auto delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(body_of(delivered.at(0)).at("openSpaceId"), "dtv1.card//IM_GROUP.grp");
  EXPECT_TRUE(bound("s1", "r1"));
  drain();

  // Without a registered context nothing is created and nothing is logged, and nothing counts as carried.
  testing::ProcessLog log("app_lib::connector::im");
  EXPECT_FALSE(run(im::dingtalk::run_bound_reply(manager, "s9", "r9", "hi", false)));
  EXPECT_FALSE(run(im::dingtalk::run_bound_reply(manager, "s9", "r9", "", true)));
  EXPECT_EQ(api.requests("POST", kInstances).size(), 1u);
  EXPECT_TRUE(log.records().empty());
}

// The open API down as a turn's first delta makes its card, up again for the next: the card made then
// shows the refused delta first, never only the answer's tail; the turn's end holds nothing back after it.
TEST_F(CardStreaming, ABoundReplysCardMadeLateStartsWithTheDeltasNoCardTook) {
  run_void(im::dingtalk::register_reply_context(
      manager, "s1", context(im::dingtalk::DingtalkCardTarget::Kind::Group, "grp")));
  api.set_down(true);
  EXPECT_FALSE(run(im::dingtalk::run_bound_reply(manager, "s1", "r1", "echo s", false)));
  EXPECT_FALSE(bound("s1", "r1"));
  api.set_down(false);
  ASSERT_TRUE(run(im::dingtalk::run_bound_reply(manager, "s1", "r1", "oak-1", false)));
  EXPECT_TRUE(bound("s1", "r1"));
  drain();
  const auto pushes = api.requests("PUT", kStream);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(body_of(pushes.at(0)).at("content"), "echo soak-1");
  ASSERT_TRUE(run(im::dingtalk::run_bound_reply(manager, "s1", "r1", " end", true)));
  const auto finished = api.requests("PUT", kStream);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(body_of(finished.back()).at("content"), "echo soak-1 end");
  EXPECT_EQ(body_of(finished.back()).at("isFinalize"), true);
}

}  // namespace
}  // namespace tarvo::connector::im_test
