/*
 * Pushes data frames from the loopback platform into a connected stream and checks what is
 * forwarded, what is acknowledged and what is logged. Messages come out through next_message() and
 * card callbacks through next_card_action(), whose job has a responder for the worker's reply.
 * Stream tests call connect() first and wait for a number of received frames before they read
 * acks(), because the stream runs beside the test. The card answer's time limit runs on the manual
 * clock. Turning message contents into text is tested by a direct call, without a connection.
 */
#include "connector/im/feishu/events.h"

#include "common/base64.h"
#include "connector/im/feishu/feishu_test_support.h"

namespace tarvo::connector::im::feishu_test {

class FeishuEvents : public FeishuStreamHarness {
 protected:
  // The sequence number also makes the message id, so 3 gives cm_3 and a test can find its frame
  // in the jobs and log lines. The type is a parameter because the same callback is accepted in
  // "card" and "event" frames.
  test::FeishuTestFrame card_frame(std::uint64_t seq_id, std::string type = "card") {
    test::FeishuTestFrame frame;
    frame.seq_id = seq_id;
    frame.method = 1;
    frame.headers = {{"type", std::move(type)}, {"message_id", "cm_" + std::to_string(seq_id)}};
    nlohmann::json event = {{"header", {{"event_type", "card.action.trigger"}}},
                            {"event", {{"action", {{"tag", "button"}, {"value", {{"k", 1}}}}}}}};
    frame.payload = event.dump();
    return frame;
  }
  // The response value inside a response frame's payload; null for a plain acknowledgement.
  static nlohmann::json answer_of(const test::FeishuTestFrame& ack) {
    auto payload = nlohmann::json::parse(ack.payload);
    // The reply is base64 of JSON text under "data". A plain acknowledgement has null there and
    // must be caught before the string is read.
    if (payload["data"].is_null()) return nullptr;
    auto text = base64_decode_text(payload["data"].get<std::string>());
    EXPECT_TRUE(text);
    return nlohmann::json::parse(*text);
  }
};

namespace {

const nlohmann::json kDefaultToast = {{"toast", {{"content", "请求已收到，正在处理"}, {"type", "info"}}}};

TEST_F(FeishuEvents, MessageEventsNeedAKnownChatTypeASenderAndJsonContent) {
  connect();
  // The helper writes valid JSON content, so the broken text is put in afterwards.
  auto broken_content = test::feishu_message_event("om_3", "p2p", "oc", "ou", "text", {{"text", "x"}});
  broken_content["event"]["message"]["content"] = "{not json";
  // In order: an unknown chat type, an empty sender, content that does not parse, no event body at
  // all, and one good group message.
  std::vector<nlohmann::json> events = {
      test::feishu_message_event("om_1", "topic", "oc", "ou", "text", {{"text", "x"}}),
      test::feishu_message_event("om_2", "group", "oc", "", "text", {{"text", "x"}}),
      broken_content,
      nlohmann::json{{"header", {{"event_type", "im.message.receive_v1"}}}},
      test::feishu_message_event("om_4", "group", "oc_group", "ou_g", "text", {{"text", "in group"}}),
  };
  std::uint64_t seq = 0;
  for (const auto& event : events) platform_.push_frame(test::feishu_message_frame(++seq, event));
  // The first message to come out is the last one pushed, so the four before it were dropped. In a
  // group the reply key is the chat id and not the sender.
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_id, "om_4");
  EXPECT_FALSE(message->one_to_one);
  EXPECT_EQ(message->reply_key, "oc_group");
  EXPECT_EQ(message->extra1, "om_4");
  EXPECT_EQ(message->extra2, "oc_group");
  EXPECT_EQ(message->time_ms, std::nullopt);
  // Every one was acknowledged, the malformed ones included.
  ASSERT_TRUE(platform_.wait_for_ws_frames(events.size()));
  EXPECT_EQ(log_.messages_with("[feishu-stream] im.message.receive_v1 parse failed").size(), 4u);
}

TEST_F(FeishuEvents, TheSameMessageTwiceIsForwardedOnce) {
  connect();
  auto event = test::feishu_message_event("om_dup", "p2p", "oc", "ou", "text", {{"text", "x"}});
  platform_.push_frame(test::feishu_message_frame(1, event));
  platform_.push_frame(test::feishu_message_frame(2, event));
  // A marker behind the duplicate: if the second om_dup were forwarded, it would come out before
  // om_next. This shows its absence without waiting for a timeout.
  platform_.push_frame(test::feishu_message_frame(
      3, test::feishu_message_event("om_next", "p2p", "oc", "ou", "text", {{"text", "y"}})));
  EXPECT_EQ(next_message()->message_id, "om_dup");
  EXPECT_EQ(next_message()->message_id, "om_next");
  // The duplicate is acknowledged too, though it is not forwarded.
  ASSERT_TRUE(platform_.wait_for_ws_frames(3));
  EXPECT_EQ(log_.messages_with("[feishu-stream] duplicate msg_id om_dup (connector-level dedup)").size(), 1u);
}

TEST_F(FeishuEvents, OtherDataFramesAreOnlyAcknowledged) {
  connect();
  auto ping = test::feishu_message_frame(1, nlohmann::json::object());
  // Replaces the helper's headers altogether, which leaves a data frame with a type that the
  // stream does not handle; the next one has no type at all.
  ping.headers = {{"type", "ping"}, {"message_id", "x1"}};
  auto untyped = test::feishu_message_frame(2, nlohmann::json::object());
  untyped.headers = {{"message_id", "x2"}};
  auto other_event = test::feishu_message_frame(3, {{"header", {{"event_type", "im.chat.updated_v1"}}}});
  for (const auto& frame : {ping, untyped, other_event}) platform_.push_frame(frame);
  ASSERT_TRUE(platform_.wait_for_ws_frames(3));
  for (const auto& ack : acks()) EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
  auto lines = log_.messages_with("stage=unhandled_data_frame");
  // Two lines for three frames: the event of another kind is acknowledged without this log line,
  // since its frame type is a known one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(type=Some("ping") message_id=x1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("type=None message_id=x2"), std::string::npos) << lines[1];
}

TEST_F(FeishuEvents, ACardCallbackIsAnsweredWithTheWorkersReply) {
  connect();
  for (std::string type : {"card", "event"}) {
    SCOPED_TRACE(type);
    // Taken anew in each round, so that ids differ and counts are relative. With one frame already
    // received, the next has sequence 11 and message id cm_11.
    std::size_t before = platform_.ws_received().size();
    platform_.push_frame(card_frame(before + 10, type));
    auto job = next_card_action();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->message_id, "cm_" + std::to_string(before + 10));
    EXPECT_EQ(job->event["event"]["action"]["tag"], "button");
    // Nothing is sent before the worker answers.
    EXPECT_EQ(platform_.ws_received().size(), before);
    nlohmann::json reply = {{"toast", {{"content", "已处理"}, {"type", "success"}}}};
    ASSERT_TRUE(job->responder.send(reply));
    ASSERT_TRUE(platform_.wait_for_ws_frames(before + 1));
    auto ack = acks().back();
    // The header is appended after those of the request, so it is looked for at the end.
    EXPECT_EQ(ack.headers.back().first, "biz_rt");
    EXPECT_EQ(answer_of(ack), reply);
  }
  // Logged once the response is written, which the fixture may see first.
  EXPECT_TRUE(test::wait_until([&] { return log_.messages_with("stage=ack_flushed").size() == 2; }));
}

TEST_F(FeishuEvents, ASlowOrMissingWorkerGetsTheDefaultToast) {
  connect();
  // The worker answers only after three seconds: the response went out at 2.5 s.
  platform_.push_frame(card_frame(1));
  auto slow = next_card_action();
  ASSERT_TRUE(slow);
  // The wait for the worker is the sleep found here; moving the clock to its end makes the time
  // limit expire.
  auto waited = advance_to_next_sleep();
  EXPECT_EQ(waited, 2500ms);
  ASSERT_TRUE(platform_.wait_for_ws_frames(1));
  EXPECT_EQ(answer_of(acks().back()), kDefaultToast);
  // Brings the clock to three seconds. The late reply that follows has nobody waiting for it, so
  // its result is ignored, and the count at the end shows that it caused no second response.
  clock_.advance(500ms);
  (void)slow->responder.send(nlohmann::json{{"toast", {{"content", "late"}}}});
  EXPECT_EQ(log_.messages_with("reason=timeout").size(), 1u);

  // A worker that drops its responder.
  platform_.push_frame(card_frame(2));
  {
    // The job lives just to the end of this block, and its responder goes with it unanswered. The
    // default toast then follows without the clock being moved.
    auto dropped = next_card_action();
    ASSERT_TRUE(dropped);
  }
  ASSERT_TRUE(platform_.wait_for_ws_frames(2));
  EXPECT_EQ(answer_of(acks().back()), kDefaultToast);
  EXPECT_EQ(log_.messages_with("reason=sender_dropped").size(), 1u);

  // No worker at all.
  card_actions_.second.close();
  platform_.push_frame(card_frame(3));
  ASSERT_TRUE(platform_.wait_for_ws_frames(3));
  EXPECT_EQ(answer_of(acks().back()), kDefaultToast);
  // With the receiving end closed the job cannot be queued, so the toast is sent at once and the
  // log gives a reason of its own.
  EXPECT_EQ(log_.messages_with("stage=queue_failed message_id=cm_3 reason=receiver_closed").size(), 1u);
  EXPECT_EQ(acks().size(), 3u);  // one response each
}

TEST_F(FeishuEvents, ContentsBecomeTextAndAttachments) {
  struct Case {
    std::string type;
    nlohmann::json content;
    std::string text;
    std::vector<shared::ImInboundFile> files;
  };
  // An image is named after its message (m1 gives image_m1.jpg) and a file without a name becomes
  // file.bin. A missing or empty key gives a placeholder text and no attachment. A card with an
  // empty title gives empty text, one without a header the placeholder. In the post, " T " is
  // trimmed, "a" and "b " join into one line, and the empty paragraph leaves no trace: "T\nab".
  const std::vector<Case> cases = {
      {"text", {{"text", "hi"}}, "hi", {}},
      {"text", {{"text", 3}}, "", {}},
      {"text", "just a string", "", {}},
      {"image", {{"image_key", "k1"}}, "", {{"k1", "image_m1.jpg", false}}},
      {"image", {{"image_key", ""}}, "[image]", {}},
      {"file", {{"file_key", "k2"}}, "", {{"k2", "file.bin", true}}},
      {"file", {{"file_key", "k3"}, {"file_name", "报告.pdf"}}, "", {{"k3", "报告.pdf", true}}},
      {"file", nlohmann::json::object(), "[file]", {}},
      {"interactive", {{"header", {{"title", {{"content", ""}}}}}}, "", {}},
      {"interactive", {{"header", {{"title", {{"content", "卡片"}}}}}}, "卡片", {}},
      {"interactive", {{"elements", nlohmann::json::array()}}, "[飞书卡片]", {}},
      {"sticker", {{"file_key", "s"}}, "[飞书消息类型 sticker 暂不支持]", {}},
      {"post",
       {{"zh_cn",
         {{"title", " T "},
          {"content",
           {{{{"tag", "text"}, {"text", "a"}}, {{"tag", "text"}, {"text", "b "}}},
            nlohmann::json::array()}}}}},
       "T\nab",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content.dump());
    // Of these cases, the message id shows up in the image's file name alone.
    auto [text, files] = feishu_message_content_to_text(c.type, c.content, "m1");
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(files, c.files);
  }
}

}  // namespace
}  // namespace tarvo::connector::im::feishu_test
