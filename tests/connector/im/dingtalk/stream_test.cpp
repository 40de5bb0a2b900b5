// The stream-mode wire: the open request's body, the open answer and the frames read strictly, the
// WebSocket address joined as it stands, the frame kinds compared exactly, and the acknowledgements.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/dingtalk/stream.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
using dingtalk::StreamFrameKind;

TEST(DingtalkFrames, OpenRequestAndAnswer) {
  // Compared as exact text, so the order of the members counts as well. The quote in the secret
  // has to come out escaped.
  EXPECT_EQ(dingtalk::write_stream_open_request("k", "s\"x"),
            R"({"clientId":"k","clientSecret":"s\"x","subscriptions":[{"topic":"*","type":"EVENT"},)"
            R"({"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],"ua":"tarvo/1.0"})");
  // The unknown member is ignored. In the address the endpoint and the ticket keep their
  // characters: "?ticket=" is put between them and "+/=" is not percent-encoded.
  auto read = dingtalk::read_stream_open_response(R"({"endpoint":"wss://e/x?a=1","ticket":"t+/=","more":1})");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(dingtalk::stream_websocket_address(read->endpoint, read->ticket), "wss://e/x?a=1?ticket=t+/=");
  // Each of these must be refused: a missing ticket, an endpoint that is a number, a repeated
  // member, text after the object, and an array in place of an object.
  for (const char* bad :
       {R"({"endpoint":"wss://e"})", R"({"endpoint":1,"ticket":"t"})",
        R"({"endpoint":"a","endpoint":"b","ticket":"t"})", R"({"endpoint":"a","ticket":"t"} x)", "[]"})
    EXPECT_FALSE(dingtalk::read_stream_open_response(bad)) << bad;
}

TEST(DingtalkFrames, FramesKindsAndAcks) {
  // One frame per row: whether it can be read, which kind it is, and the exact acknowledgement
  // where one is given.
  struct Case {
    const char* text;
    bool readable;
    StreamFrameKind kind;
    const char* ack;  // nullptr: none expected to be written by the client
  };
  // A ping's data is sent back unchanged, while a callback's is answered with an empty string. A
  // missing messageId is written as null. Kinds are matched with case, so PING, Disconnect and
  // system all end up Unused. Headers must be an object but may be empty; data may be null but not
  // an object, and a repeated member makes the frame unreadable.
  const Case cases[] = {
      {R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m1","x":2},"data":"{\"opaque\":1}"})", true,
       StreamFrameKind::Ping,
       R"({"code":200,"data":"{\"opaque\":1}","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})"},
      {R"({"type":"SYSTEM","headers":{"topic":"ping"}})", true, StreamFrameKind::Ping,
       R"({"code":200,"data":"","headers":{"contentType":"application/json","messageId":null},"message":"OK"})"},
      {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m2"},"data":"long"})",
       true, StreamFrameKind::Callback,
       R"({"code":200,"data":"","headers":{"contentType":"application/json","messageId":"m2"},"message":"OK"})"},
      {R"({"type":"EVENT","headers":{},"data":null})", true, StreamFrameKind::Event, nullptr},
      {R"({"type":"SYSTEM","headers":{"topic":"CONNECTED"}})", true, StreamFrameKind::Connected, nullptr},
      {R"({"type":"SYSTEM","headers":{"topic":"REGISTERED"}})", true, StreamFrameKind::Registered, nullptr},
      {R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})", true, StreamFrameKind::Disconnect, nullptr},
      {R"({"type":"SYSTEM","headers":{"topic":"PING"}})", true, StreamFrameKind::Unused, nullptr},
      {R"({"type":"SYSTEM","headers":{"topic":"Disconnect"}})", true, StreamFrameKind::Unused, nullptr},
      {R"({"type":"system","headers":{}})", true, StreamFrameKind::Unused, nullptr},
      {R"({"type":"Event","headers":{}})", true, StreamFrameKind::Unused, nullptr},
      {R"({"type":"EVENT"})", false, StreamFrameKind::Unused, nullptr},
      {R"({"type":"EVENT","headers":null})", false, StreamFrameKind::Unused, nullptr},
      {R"({"type":"EVENT","headers":{},"data":{}})", false, StreamFrameKind::Unused, nullptr},
      {R"({"type":"EVENT","type":"EVENT","headers":{}})", false, StreamFrameKind::Unused, nullptr},
      {"not json", false, StreamFrameKind::Unused, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = dingtalk::read_stream_frame(c.text);
    ASSERT_EQ(frame.has_value(), c.readable);
    // An unreadable frame has no kind to compare, so the kind given in those rows is just a
    // filler.
    if (!frame) continue;
    EXPECT_EQ(dingtalk::stream_frame_kind(*frame), c.kind);
    // Rows without an acknowledgement text stop at the kind and do not call the writer.
    if (c.ack) {
      EXPECT_EQ(dingtalk::write_stream_ack(*frame), c.ack);
    }
  }
  auto event = dingtalk::read_stream_frame(R"({"type":"EVENT","headers":{},"data":null})");
  ASSERT_TRUE(event);
  // A null in data reads the same as no data at all, which is different from an empty string.
  EXPECT_FALSE(event->data);
  // Quote, backslash and line break must each be escaped, or the webhook's body would not be valid
  // JSON.
  EXPECT_EQ(dingtalk::write_session_webhook_text("a\"b\\c\nd"),
            R"({"msgtype":"text","text":{"content":"a\"b\\c\nd"}})");
}

}  // namespace
}  // namespace tarvo::connector::im_test
