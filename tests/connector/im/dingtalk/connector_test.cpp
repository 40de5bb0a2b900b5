// The DingTalk connector against the loopback open platform, stream socket and a chat webhook: its start
// runs the stream client until the channel's token ends it and hands on bot messages; its send posts text
// through the chat's session webhook (and refuses a chat without one) and hands card chunks to the reply
// manager.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "connector/im/dingtalk/connector.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/token.h"
#include "reply_test_support.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
using DingtalkConnector = DingtalkReplyTest;

TEST_F(DingtalkConnector, SendsThroughTheWebhookOrTheCard) {
  test::HttpTestServer chat;
  chat.route("POST", "/hook", test::HttpTestServer::text(200, "{}"));
  auto connector =
      std::make_shared<dingtalk::DingtalkConnector>(app_key, app_secret, "robot", manager, [](auto, auto) {});
  EXPECT_EQ(connector->platform(), connector::im::dingtalk::kDingtalkPlatform);

  auto refused = run(connector->send({"c1", ""}, im::shared::outbound::Text{"hi"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "fatal: DingtalkConnector::send(Text|Markdown) requires session_webhook (session c1)");
  run_void(connector->record_session_route("c1", {"robot", "u1", std::nullopt}));
  EXPECT_FALSE(run(connector->send({"c1", ""}, im::shared::outbound::Text{"hi"}))) << "a route without a webhook";

  run_void(connector->record_session_route("c1", {"robot", "u1", chat.url("/hook")}));
  ASSERT_TRUE(run(connector->send({"c1", ""}, im::shared::outbound::Markdown{"**b**"})));
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(chat.requests().at(0).body, R"({"msgtype":"text","text":{"content":"**b**"}})");

  store_card("c1", "r1", card("r1"));
  ASSERT_TRUE(run(connector->send({"c1", ""}, im::shared::outbound::AiCardChunk{"", true})));
  ASSERT_TRUE(test::wait_until([&] { return !bound("c1", "r1"); })) << "the final chunk finishes the card";
  store_card("c2", "r2", card("r2"));
  ASSERT_TRUE(run(connector->send({"c2", ""}, im::shared::outbound::AiCardFail{})));
  EXPECT_FALSE(bound("c2", "r2"));
}

// What the chat's session webhook receives for each kind of answer the connector sends there.
using DingtalkWebhookText = DingtalkReplyTest;

TEST_F(DingtalkWebhookText, EveryAnswerGoesAsATextMessageWithItsTextUnchanged) {
  auto connector =
      std::make_shared<dingtalk::DingtalkConnector>(app_key, app_secret, "robot", manager, [](auto, auto) {});
  run_void(connector->record_session_route("c1", {"robot", "u1", api.session_webhook("s1")}));
  struct Case {
    const char* what;
    im::shared::OutboundMessage message;
    std::string content;
  };
  const std::string markdown = "## 今日总结\n\n- **一**\n| a | b |\n|---|---|\n```\ncode\n```";
  const Case cases[] = {
      {"a notice", im::shared::outbound::Text{"已收到，当前回复完成后会继续处理这条消息。"},
       "已收到，当前回复完成后会继续处理这条消息。"},
      {"a Markdown answer", im::shared::outbound::Markdown{markdown}, markdown},
      {"quotes, backslashes and line breaks", im::shared::outbound::Markdown{"say \"hi\"\\n\r\ttab"},
       "say \"hi\"\\n\r\ttab"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run(connector->send({"c1", ""}, c.message)));
    ASSERT_TRUE(api.wait_for("POST", "/robot/sendBySession", ++sent));
    const auto request = api.requests("POST", "/robot/sendBySession").back();
    EXPECT_EQ(request.query, "session=s1");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, nlohmann::json({{"msgtype", "text"}, {"text", {{"content", c.content}}}}).dump())
        << "compact, keys in order, the text as it was";
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["text"].size(), 1u);
  }
}

// Which session webhook a text goes through: the one its message came with while valid, else the chat's
// route's, else the newest still valid of the chat's other messages; never another chat's.
TEST_F(DingtalkWebhookText, ATextGoesThroughItsOwnMessagesWebhookWhileItIsValid) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::optional<std::string> route;  // the chat's route's webhook session, none for a route without one
    std::optional<std::string> reply_to;
    const char* expected;  // the webhook session the text reaches, "" for none
  };
  const Case cases[] = {
      {"its own message's webhook, not the newest message's", "newest", "m-old", "old"},
      {"a message with none known: the route's", "newest", "m-unknown", "newest"},
      {"a target naming no message: the route's", "newest", std::nullopt, "newest"},
      {"its own expired: the route's", "newest", "m-expired", "newest"},
      {"no route webhook: the newest valid of the chat's messages", std::nullopt, "m-unknown", "newer"},
      {"another chat's message is never used", "newest", "m-other-chat", "newest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connector = std::make_shared<dingtalk::DingtalkConnector>(app_key, app_secret, "robot", manager,
                                                                   [](auto, auto) {});
    std::optional<std::string> route;
    if (c.route) route = api.session_webhook(*c.route);
    run_void(connector->record_session_route("c1", {"robot", "u1", route}));
    run_void(connector->record_message_webhook("c1", "m-old", api.session_webhook("old"), now + 30min));
    run_void(connector->record_message_webhook("c1", "m-newer", api.session_webhook("newer"), now + 60min));
    run_void(
        connector->record_message_webhook("c1", "m-expired", api.session_webhook("expired"), now - 1min));
    run_void(
        connector->record_message_webhook("c2", "m-other-chat", api.session_webhook("other"), now + 90min));
    const std::size_t before = api.requests("POST", "/robot/sendBySession").size();
    runtime::events::ImReplyTarget target{"c1", "", c.reply_to};
    auto sent = run(connector->send(target, im::shared::outbound::Text{"hi"}));
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(api.wait_for("POST", "/robot/sendBySession", before + 1));
    EXPECT_EQ(api.requests("POST", "/robot/sendBySession").back().query,
              std::string("session=") + c.expected);
  }
}

TEST_F(DingtalkConnector, StartRunsTheStreamUntilTheChannelTokenEnds) {
  test::DingtalkStreamFixture stream;
  api.set_stream_endpoint(stream.url());
  auto states = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto connector = std::make_shared<dingtalk::DingtalkConnector>(
      app_key, app_secret, "robot", manager,
      [states, mutex](im::shared::ChannelState s, std::optional<std::string>) {
        std::lock_guard lock(*mutex);
        states->push_back(im::shared::channel_state_text(s));
      },
      *clock);
  CancelToken channel;
  im::shared::ConnectorStartContext context{nullptr, nullptr, channel, std::nullopt, std::nullopt};
  auto inbound = run_boxed(connector->start(context));
  ASSERT_TRUE(inbound);
  ASSERT_TRUE(stream.wait_for_connections(1));
  ASSERT_TRUE(run(connector->stop())) << "stop leaves the stream running";
  stream.push_text(
      R"({"type":"CALLBACK","headers":{"messageId":"m1"},"data":"{\"msgtype\":\"text\",\"text\":{\"content\":\"yo\"},\"senderId\":\"u\"}"})");
  auto message = run_boxed(async::with_timeout(inbound->next(), std::chrono::seconds(30)));
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((**message).text, "yo");
  EXPECT_EQ((**message).account, "robot");
  channel.cancel();
  auto end = run_boxed(async::with_timeout(inbound->next(), std::chrono::seconds(30)));
  ASSERT_TRUE(end) << "the stream ends once the channel's token is cancelled";
  EXPECT_FALSE(*end);
  std::lock_guard lock(*mutex);
  ASSERT_GE(states->size(), 2u);
  EXPECT_EQ(states->at(0), "connecting");
  EXPECT_EQ(states->at(1), "connected");
}

}  // namespace
}  // namespace tarvo::connector::im_test
