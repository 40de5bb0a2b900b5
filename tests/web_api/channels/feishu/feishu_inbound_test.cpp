// The Feishu inbound road inside the server: the real connector's long connection against the loopback
// platform feeds the consumer, whose messages become conversations, session targets and turns; the
// turn's answer goes back as a text message.
#include "web_api/channels/feishu/feishu_inbound.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/spawn.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/platform_id.h"
#include "support/im/feishu_fixture.h"
#include "support/log_capture.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
namespace feishu = connector::im::feishu;
using runs_test::RunsHarness;
using namespace std::chrono_literals;

// A test sets the turn's answer on its harness, calls start, pushes frames into platform_ and
// waits for the message sent back before it reads any state. It ends with stop on the same
// harness, which must outlive the connector and the consumer.
class FeishuInbound : public tarvo::testing::FreshHomeTest {
 protected:
  // The connector started against the fixture and the consumer reading its stream.
  struct Running {
    std::shared_ptr<feishu::FeishuConnector> connector;
    CancelToken cancel;
    async::TaskHandle consumer;
  };
  // With started_at_ms left at 0 the replay window is off, so messages of any age are handled;
  // only the replay test passes a real start time.
  Running start(RunsHarness& h, std::int64_t started_at_ms = 0) {
    // The dispatcher is in the queue before the consumer is spawned, so the first message that
    // arrives already finds it.
    run_to_end(
        h, run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
    feishu::FeishuConnectorOptions options;
    options.app_id = "cli_a";
    options.app_secret = "sec";
    options.api_base = platform_.api_base();
    options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-inbound"); };
    // The connector is shared: the server's channel slot, the consumer's inputs and the returned
    // Running each hold it.
    auto connector = std::make_shared<feishu::FeishuConnector>(std::move(options));
    (void)h.server().run(swap_running_connector(h.api(), connector::im::feishu::kFeishuPlatform, connector));
    CancelToken cancel;
    im::shared::ConnectorStartContext context;
    // The same token goes to the connector here and to the consumer below, so the one cancel in
    // stop is meant for both.
    context.cancel = cancel;
    auto stream = h.server().run(connector->start(std::move(context)));
    EXPECT_TRUE(stream);
    FeishuInboundInputs in;
    in.sessions_path = sessions_path(h);
    in.app_id = "cli_a";
    in.state = h.api();
    in.stream = std::make_shared<im::shared::ImInboundStream>(std::move(*stream));
    in.cancel = cancel;
    in.connector = connector;
    in.run_events = async::make_unbounded_channel<HostEvent>().first;
    in.started_at_ms = started_at_ms;
    auto consumer = async::spawn(h.server().runtime().executor(), run_feishu_inbound_consumer(std::move(in)));
    // The consumer runs on the server's executor by now. The wait makes sure that a frame pushed
    // right after start has a connection to travel on.
    EXPECT_TRUE(platform_.wait_for_ws_connections(1));
    return Running{connector, cancel, std::move(consumer)};
  }
  // As the channel's stop does: the connection is waited for, so no session is left mid-close when the
  // harness's runtime stops.
  void stop(RunsHarness& h, Running& running) {
    // The order matters: cancel first, then wait for the connector to close its connection, and
    // only then abort the consumer that reads its stream. The join makes sure that the consumer
    // has ended before the harness goes away.
    running.cancel.cancel();
    EXPECT_TRUE(h.server().run(running.connector->stop()));
    running.consumer.abort();
    (void)h.server().run(running.consumer.join());
  }
  fs::path sessions_path(RunsHarness& h) { return h.home() / "channels" / "feishu" / "sessions.json"; }
  nlohmann::json sessions(RunsHarness& h) {
    std::ifstream in(sessions_path(h));
    // Exceptions are off for the parse, so a file that is absent or broken gives a discarded value
    // instead of a throw here.
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Wraps a task without a result into one that returns a bool, so run has a value to hand back.
  // The task is passed as a parameter, not captured, because a parameter lives in the coroutine's
  // frame while captures would end with the temporary lambda.
  void run_to_end(RunsHarness& h, async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  void answer_every_turn(RunsHarness& h, const std::string& answer) {
    // Turns run on the server's runtime, so the shared default is changed under its mutex.
    std::lock_guard lock(h.turns().mutex);
    h.turns().default_result = answer;
  }

  tarvo::test::FeishuFixture platform_;
  tarvo::testing::ProcessLog log_{"app_lib::web_api"};
};

TEST_F(FeishuInbound, MessagesOfThisStartAreHandledAndReplaysAreNot) {
  // Each case is the creation time, the start time and whether the message is handled. The window
  // reaches 60000 ms before the start and includes its edge: for a start of 1000000, 940000 passes
  // and 939999 does not. A start of zero or less turns the check off, and a message without a time
  // or with a later one passes.
  const std::vector<std::tuple<std::optional<std::int64_t>, std::int64_t, bool>> cases = {
      {940000, 1000000, true}, {939999, 1000000, false},      {1, 0, true},
      {1, -5, true},           {std::nullopt, 1000000, true}, {2000000, 1000000, true},
  };
  for (const auto& [created, started, handled] : cases) {
    SCOPED_TRACE(std::to_string(created.value_or(-1)) + " " + std::to_string(started));
    EXPECT_EQ(feishu_message_in_window(created, started), handled);
  }
  im::shared::ImInboundMessage m;
  m.message_id = "om_1";
  m.extra1 = "om_reply";
  EXPECT_EQ(feishu_inbound_metadata(m).dump(),
            R"({"source":{"kind":"im","messageId":"om_reply","platform":"feishu"}})");
  m.extra1 = "";
  m.time_ms = 5;
  // The JSON object keeps its keys sorted, so createdAtMs comes first in the dump; it appears only
  // once the message has a time.
  EXPECT_EQ(feishu_inbound_metadata(m).dump(),
            R"({"source":{"createdAtMs":5,"kind":"im","messageId":"om_1","platform":"feishu"}})");
}

TEST_F(FeishuInbound, APrivateMessageBecomesOneTurnAndOneReply) {
  RunsHarness h;
  answer_every_turn(h, "你好，我在。");
  auto running = start(h);
  // Both frames carry this one event, so they differ in frame number but share the message id
  // om_p1, by which the repeat is known.
  auto event =
      tarvo::test::feishu_message_event("om_p1", "p2p", "oc_chat", "ou_user", "text", {{"text", "在吗"}});
  platform_.push_frame(tarvo::test::feishu_message_frame(1, event));
  platform_.push_frame(tarvo::test::feishu_message_frame(2, event));  // the platform delivers it again
  ASSERT_TRUE(platform_.wait_for_sent_messages(1));
  // The reply alone could come before the second frame is through, so this wait precedes the
  // counts that must still be one.
  ASSERT_TRUE(platform_.wait_for_ws_frames(2));
  auto router = sessions(h);
  ASSERT_TRUE(router["sessions"].contains("private:cli_a:oc_chat")) << router.dump();
  // The router file maps a key of chat kind, app id and chat id to the conversation id, which the
  // turn's request must carry too.
  const std::string conversation = router["sessions"]["private:cli_a:oc_chat"];
  auto sent = platform_.sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  // A private chat is answered to the sender's open id, not to the chat id oc_chat.
  EXPECT_EQ(sent[0]["receive_id_type"], "open_id");
  EXPECT_EQ(sent[0]["receive_id"], "ou_user");
  EXPECT_EQ(sent[0]["msg_type"], "text");
  EXPECT_EQ(nlohmann::json::parse(sent[0]["content"].get<std::string>()),
            (nlohmann::json{{"text", "你好，我在。"}}));
  EXPECT_EQ(h.turns().count(), 1u);
  EXPECT_EQ(h.turns().requests().at(0).conversation_id, conversation);
  auto target = h.server().run(running.connector->session_target(conversation));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (feishu::FeishuSessionTarget{"open_id", "ou_user", "ou_user", "om_p1"}));
  stop(h, running);
}

TEST_F(FeishuInbound, AGroupChatGetsItsOwnConversationWithTheGroupTitle) {
  RunsHarness h;
  answer_every_turn(h, "ok");
  auto running = start(h);
  platform_.push_frame(tarvo::test::feishu_message_frame(
      1, tarvo::test::feishu_message_event("om_g1", "group", "oc_1234567890a", "ou_g", "text",
                                           {{"text", "@bot hi"}})));
  ASSERT_TRUE(platform_.wait_for_sent_messages(1));
  auto router = sessions(h);
  ASSERT_TRUE(router["sessions"].contains("group:cli_a:oc_1234567890a")) << router.dump();
  auto listed = channel_slots(*h.api()).conversations.at(connector::im::feishu::kFeishuPlatform)->snapshot();
  ASSERT_TRUE(listed && listed->size() == 1);
  // The title takes the first eight characters of the chat id: oc_1234567890a gives oc_12345.
  EXPECT_EQ(listed->at(0).display_name, "飞书群 oc_12345");
  // Unlike a private chat, a group is answered by its chat id, so the reply does not go to the
  // sender ou_g alone.
  EXPECT_EQ(platform_.sent_messages().at(0)["receive_id_type"], "chat_id");
  EXPECT_EQ(platform_.sent_messages().at(0)["receive_id"], "oc_1234567890a");
  stop(h, running);
}

TEST_F(FeishuInbound, AllDownloadsFailingWithoutTextAsksToResend) {
  RunsHarness h;
  answer_every_turn(h, "never");
  auto running = start(h);
  platform_.push_frame(tarvo::test::feishu_message_frame(
      1, tarvo::test::feishu_message_event("om_img", "p2p", "oc_c", "ou_u", "image",
                                           {{"image_key", "img_missing"}})));
  ASSERT_TRUE(platform_.wait_for_sent_messages(1));
  EXPECT_EQ(nlohmann::json::parse(platform_.sent_messages().at(0)["content"].get<std::string>())["text"],
            "附件下载全部失败，请重发。");
  // The notice comes from the inbound road itself; had a turn run, the chat would have got
  // "never".
  EXPECT_EQ(h.turns().count(), 0u);
  stop(h, running);
}

TEST_F(FeishuInbound, ReplaysFromBeforeTheStartAreSkipped) {
  RunsHarness h;
  answer_every_turn(h, "fresh");
  // The two messages lie on either side of the window's edge: om_old is 60001 ms before this start
  // and om_new exactly 60000 ms.
  auto running = start(h, 1767000000000);
  platform_.push_frame(tarvo::test::feishu_message_frame(
      1, tarvo::test::feishu_message_event("om_old", "p2p", "oc_c", "ou_u", "text", {{"text", "old"}},
                                           "1766999939999")));
  platform_.push_frame(tarvo::test::feishu_message_frame(
      2, tarvo::test::feishu_message_event("om_new", "p2p", "oc_c", "ou_u", "text", {{"text", "new"}},
                                           "1766999940000")));
  // The old message is pushed first, so the new one's reply is the signal that both were read and
  // the count can be checked.
  ASSERT_TRUE(platform_.wait_for_sent_messages(1));
  EXPECT_EQ(h.turns().count(), 1u);
  // The log line shows that om_old was dropped for its age and not lost on the way.
  auto skipped = log_.messages_with("[web-api/feishu] skipping pre-launch replay msg_id=om_old");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("created_at_ms=Some(1766999939999) started_at_ms=1767000000000"),
            std::string::npos)
      << skipped[0];
  stop(h, running);
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
