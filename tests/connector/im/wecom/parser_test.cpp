/*
 * Passes callback frames to parse_wecom_callback and checks which of three outcomes comes back: a
 * message, a frame that is not a message, or a message that is ignored. The first test compares
 * whole records, the second only the kind of outcome, and the third reads the log to tell a
 * reported ignore from a silent one. Bodies come from a common fixture and are then cut or altered
 * by small lambdas, so a row shows just its difference from a valid body.
 */
#include "connector/im/wecom/parser.h"

#include <gtest/gtest.h>

#include "support/im/wecom_aibot_fixture.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::wecom {
namespace {

using test::wecom_callback_body;
// Fixed because it becomes part of generated file names, such as m1-1700000000.jpg, which the rows
// spell out.
constexpr std::int64_t kNow = 1700000000;

WsFrame callback(nlohmann::json body) {
  return WsFrame{WsCmd::AibotMsgCallback, {"cb1"}, std::move(body), {}, {}};
}

TEST(WecomCallbackParser, MessagesBecomeInboundRecords) {
  struct Case {
    const char* name;
    nlohmann::json body;
    WecomInboundMessage expected;
  };
  // The sender's name repeats the sender id, and the reply key repeats the chat id. For a single
  // chat both ids are u1; for a group the chat is g1.
  auto message = [](std::string chat, std::string text, std::vector<WecomAttachmentRef> files, bool single) {
    WecomInboundMessage m;
    m.message_id = "m1";
    m.chat_id = chat;
    m.sender_id = "u1";
    m.sender_name = "u1";
    m.text = std::move(text);
    m.account = "b1";
    m.reply_key = chat;
    m.files = std::move(files);
    m.one_to_one = single;
    return m;
  };
  // The body is taken by value, so erasing a member leaves the caller's copy whole.
  auto without = [](nlohmann::json body, const char* member) {
    body.erase(member);
    return body;
  };
  // Text is kept as it came, with its spaces and mention. A group without chatid is still a
  // message, with an empty chat. A media reference joins url and key with @, and since the url may
  // hold an @ itself, as in a@b, the key is what follows the last one. A missing file name is
  // generated from message id and time, while an empty one stays empty.
  const Case cases[] = {
      {"single text", wecom_callback_body("m1", "u1", "text", {{"content", " hi @bot "}}),
       message("u1", " hi @bot ", {}, true)},
      {"group text", wecom_callback_body("m1", "u1", "text", {{"content", "x"}}, "g1"),
       message("g1", "x", {}, false)},
      {"group without chatid",
       without(wecom_callback_body("m1", "u1", "text", {{"content", "x"}}, "g1"), "chatid"),
       message("", "x", {}, false)},
      {"text without content", wecom_callback_body("m1", "u1", "text", nlohmann::json::object()),
       message("u1", "", {}, true)},
      {"text that is a string", wecom_callback_body("m1", "u1", "text", "plain"),
       message("u1", "", {}, true)},
      {"image", wecom_callback_body("m1", "u1", "image", {{"url", "https://h/a@b"}, {"aeskey", "K=="}}),
       message("u1", "", {{"wecom://https://h/a@b@K==", "m1-1700000000.jpg", false}}, true)},
      {"file without name", wecom_callback_body("m1", "u1", "file", {{"url", "U"}, {"aeskey", "K"}}),
       message("u1", "", {{"wecom://U@K", "m1-1700000000.bin", true}}, true)},
      {"file with empty name",
       wecom_callback_body("m1", "u1", "file", {{"url", "U"}, {"aeskey", "K"}, {"filename", ""}}),
       message("u1", "", {{"wecom://U@K", "", true}}, true)},
      {"file with name",
       wecom_callback_body("m1", "u1", "file", {{"url", "U"}, {"aeskey", "K"}, {"filename", "a.pdf"}}),
       message("u1", "", {{"wecom://U@K", "a.pdf", true}}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.body;
    // These extra members are valid and must not change the record. The 123 also shows that
    // generated file names use the time passed in: m1-1700000000, not m1-123.
    body["create_time"] = 123;
    body["from"]["corpid"] = "c1";
    auto outcome = parse_wecom_callback("b1", callback(body), kNow);
    // Fatal on failure, since std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<parse_outcome::Message>(outcome));
    EXPECT_EQ(std::get<parse_outcome::Message>(outcome).message, c.expected);
  }
}

TEST(WecomCallbackParser, OtherFramesAndBodiesAreNotMessagesOrIgnored) {
  auto text = wecom_callback_body("m1", "u1", "text", {{"content", "x"}});
  auto with = [](nlohmann::json body, const char* member, nlohmann::json value) {
    body[member] = std::move(value);
    return body;
  };
  auto without = [](nlohmann::json body, const char* member) {
    body.erase(member);
    return body;
  };
  // NotMessage stands for a frame or body of the wrong shape, Ignored for a well-formed message
  // whose kind or media fields cannot be used.
  enum Kind { NotMessage, Ignored };
  struct Case {
    const char* name;
    WsFrame frame;
    Kind kind;
  };
  // Matching is case-sensitive, with different results: chattype Group breaks the shape, while
  // msgtype TEXT is merely an unknown kind. A numeric aeskey or an empty url counts as missing
  // media data and so is ignored.
  const Case cases[] = {
      {"event callback", WsFrame{WsCmd::AibotEventCallback, {"e"}, text, {}, {}}, NotMessage},
      {"no body", WsFrame{WsCmd::AibotMsgCallback, {"e"}, {}, {}, {}}, NotMessage},
      {"array body", callback(nlohmann::json::array()), NotMessage},
      {"no chattype", callback(without(text, "chattype")), NotMessage},
      {"chattype Group", callback(with(text, "chattype", "Group")), NotMessage},
      {"no aibotid", callback(without(text, "aibotid")), NotMessage},
      {"msgid a number", callback(with(text, "msgid", 5)), NotMessage},
      {"from without userid", callback(with(text, "from", {{"corpid", "c"}})), NotMessage},
      {"create_time a string", callback(with(text, "create_time", "now")), NotMessage},
      {"voice", callback(wecom_callback_body("m1", "u1", "voice", {{"url", "U"}})), Ignored},
      {"mixed", callback(wecom_callback_body("m1", "u1", "mixed", nlohmann::json::object())), Ignored},
      {"TEXT", callback(wecom_callback_body("m1", "u1", "TEXT", {{"content", "x"}})), Ignored},
      {"image without aeskey", callback(wecom_callback_body("m1", "u1", "image", {{"url", "U"}})), Ignored},
      {"image with a numeric key",
       callback(wecom_callback_body("m1", "u1", "image", {{"url", "U"}, {"aeskey", 5}})), Ignored},
      {"file without url", callback(wecom_callback_body("m1", "u1", "file", {{"aeskey", "K"}, {"url", ""}})),
       Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse_wecom_callback("b1", c.frame, kNow);
    if (c.kind == NotMessage)
      EXPECT_TRUE(std::holds_alternative<parse_outcome::NotMessage>(outcome));
    else
      EXPECT_TRUE(std::holds_alternative<parse_outcome::Ignored>(outcome));
  }
}

TEST(WecomCallbackParser, MediaWithoutKeyIsLoggedOnceAndOtherKindsSilently) {
  // The capture has to exist before the two calls, or their lines would be missed.
  testing::ProcessLog log("app_lib::connector::im::wecom");
  (void)parse_wecom_callback("b1", callback(wecom_callback_body("m9", "u1", "image", {{"url", "U"}})), kNow);
  (void)parse_wecom_callback(
      "b1", callback(wecom_callback_body("m8", "u1", "voice", nlohmann::json::object())), kNow);
  // The image m9 accounts for the one line; the voice message m8 must add none.
  auto lines = log.messages_with("[wecom]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[wecom] image msg m9 missing url or aeskey, ignoring"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace tarvo::connector::im::wecom
