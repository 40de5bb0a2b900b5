// The stream client's pieces: what a frame asks the read loop for, the reconnect delays, a refused open,
// and the session-webhook post against a loopback chat webhook.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "../shared/im_test_support.h"
#include "connector/im/dingtalk/stream_client.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
using DingtalkStreamClient = RuntimeHomeTest;

TEST(DingtalkStreamClientParts, FramesDelaysAndRefusals) {
  const std::string message =
      R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m9"},"data":"{\"msgtype\":\"text\",\"text\":{\"content\":\"hi\"},\"senderId\":\"u\"}"})";
  auto callback = dingtalk::handle_stream_frame_text(message, "robot");
  ASSERT_TRUE(callback.ack);
  EXPECT_NE(callback.ack->find(R"("messageId":"m9")"), std::string::npos);
  const auto* forward = std::get_if<dingtalk::bot_outcome::Forward>(&callback.outcome);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->message.text, "hi");
  EXPECT_EQ(forward->message.account, "robot");

  auto bad_payload =
      dingtalk::handle_stream_frame_text(R"({"type":"EVENT","headers":{},"data":"nope"})", "r");
  EXPECT_TRUE(bad_payload.ack) << "acknowledged before the payload is looked at";
  EXPECT_TRUE(std::holds_alternative<dingtalk::bot_outcome::Ignore>(bad_payload.outcome));
  EXPECT_TRUE(dingtalk::handle_stream_frame_text(R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})", "r")
                  .disconnect);
  auto unreadable = dingtalk::handle_stream_frame_text("{", "r");
  EXPECT_FALSE(unreadable.ack);
  EXPECT_FALSE(unreadable.disconnect);

  std::uint64_t delay = 1;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(delay);
    delay = dingtalk::next_stream_delay(delay);
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  EXPECT_TRUE(dingtalk::is_credentials_refusal(Error("401 Unauthorized: invalid AppKey or AppSecret")));
  EXPECT_FALSE(dingtalk::is_credentials_refusal(Error("Failed to POST stream open", Error("HTTP 401"))))
      << "only the error's own message counts";
}

TEST_F(DingtalkStreamClient, SessionWebhookPost) {
  test::HttpTestServer chat;
  chat.route("POST", "/hook", test::HttpTestServer::text(200, "{}"));
  testing::ProcessLog log("app_lib::connector::im::dingtalk");
  run_void(dingtalk::post_session_webhook_text(chat.url("/hook"), "a\"b"));
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(chat.requests().at(0).body, R"({"msgtype":"text","text":{"content":"a\"b"}})");
  EXPECT_EQ(chat.requests().at(0).header("Content-Type"), "application/json");
  EXPECT_EQ(log.messages_with("[dingtalk-stream] sessionWebhook auto-reply status=200 OK").size(), 1u);
  chat.stop();
  run_void(dingtalk::post_session_webhook_text(chat.url("/hook"), "x"));
  EXPECT_EQ(log.messages_with("[dingtalk-stream] sessionWebhook auto-reply failed: ").size(), 1u);
}

}  // namespace
}  // namespace tarvo::connector::im_test
