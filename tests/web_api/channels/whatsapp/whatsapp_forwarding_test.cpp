// The WhatsApp reply forwarder: which host events become sends, in order, and what a failed send leaves.
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"
#include "common/async/block_on.h"
#include "common/async/channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/shared/im_test_support.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/recording_wa_client.h"
#include "support/log_capture.h"

namespace tarvo::web_api {
namespace {

using nlohmann::json;
namespace wa = connector::im::whatsapp;

using WhatsappForwarding = connector::im_test::RuntimeHomeTest;

TEST_F(WhatsappForwarding, EventsBecomeSendsInOrder) {
  auto connector = std::make_shared<wa::WhatsappConnector>("dl", wa::WhatsAppStateReporter{});
  auto client = std::make_shared<wa::RecordingWaClient>();
  connector->client->value = client;
  connector->last_inbound->value["c1"] =
      wa::WhatsAppInboundRef{"1@s.whatsapp.net", "1@s.whatsapp.net", "IN1", false};
  connector->last_inbound->value["bad"] = wa::WhatsAppInboundRef{"no-jid", "", "IN2", false};
  auto streamed = std::make_shared<ReplySuppressionSet>();
  auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
  const std::vector<HostEvent> events = {
      {"streaming:delta", json{{"delta", "x"}}},                               // no conversation id
      {"streaming:delta", json{{"conversationId", ""}, {"delta", "x"}}},       // empty id
      {"streaming:delta", json{{"conversationId", "other"}, {"delta", "x"}}},  // not a WhatsApp conversation
      {"turn:stage", json{{"conversationId", "c1"}}},                          // not forwarded
      {"streaming:delta", json{{"conversationId", "c1"}, {"delta", ""}}},      // empty delta
      {"streaming:delta", json{{"conversationId", "bad"}, {"delta", "x"}}},    // the send fails
      {"streaming:delta", json{{"conversationId", "c1"}, {"delta", "Hi"}}},
      {"permission:ask", json{{"conversationId", "c1"}, {"toolName", "Bash"}}},
      {"interaction:required",
       json{{"conversationId", "c1"}, {"kind", "askUserQuestion"}, {"payload", json::object()}}},
      {"streaming:done", json{{"conversationId", "c1"}}},
      {"streaming:error", json{{"conversationId", "c1"}}},
  };
  {
    auto sender = std::move(tx);  // dropped here: the forwarder ends once the queue is drained
    for (const auto& event : events) ASSERT_TRUE(sender.try_send(event));
  }
  testing::ProcessLog log;
  run_void(forward_whatsapp_events(std::move(rx), connector, streamed));

  const std::string chat = "1@s.whatsapp.net ";
  EXPECT_EQ(client->lines, (std::vector<std::string>{
                               "react ⏳ 1@s.whatsapp.net IN1", "send " + chat + wa::kPlaceholderText,
                               "send " + chat +
                                   "需要你确认后才能继续。\n工具：Bash\n此操作需要你的确认后才能继续。\n\n"
                                   "请直接回复你的决定，例如「仅本次允许」「永久允许」或「拒绝」。",
                               "edit " + chat + "m1 Hi", "react ✅ 1@s.whatsapp.net IN1",
                               "send " + chat + wa::kFailMessageText}));
  {
    std::lock_guard lock(streamed->mutex);
    EXPECT_EQ(streamed->sessions, (std::set<std::string>{"bad", "c1"}));
  }
  EXPECT_EQ(
      log.messages_with("[web-api] WhatsApp reply forwarding failed: fatal: invalid jid 'no-jid': ").size(),
      1u);
  EXPECT_EQ(log.messages_with("[web-api] WhatsApp pending event missing required fields session=c1").size(),
            1u);
}

}  // namespace
}  // namespace tarvo::web_api
