/*
 * Checks the frame codec as text in and text out: frames are written and compared with exact JSON
 * strings, texts are read back into frames or refused, and one text goes through both directions.
 * The other tests pin the form of generated request ids and the text made from a refused
 * acknowledgement. No state passes between the tests, so they can run in any order.
 */
#include "connector/im/wecom/frames.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tarvo::connector::im::wecom {
namespace {

// The optional arguments default to absent, so a row names just the members it expects in the
// text. An absent member must leave no trace, not even a null.
WsFrame frame(std::optional<WsCmd> cmd, std::string req_id, std::optional<nlohmann::json> body = {},
              std::optional<std::int32_t> errcode = {}, std::optional<std::string> errmsg = {}) {
  return WsFrame{cmd, {std::move(req_id)}, std::move(body), errcode, std::move(errmsg)};
}

TEST(WecomFrames, WritesCompactlyInMemberOrder) {
  struct Case {
    WsFrame frame;
    std::string text;
  };
  const Case cases[] = {
      {frame(WsCmd::Ping, "ping_1_abcdefgh"), R"({"cmd":"ping","headers":{"req_id":"ping_1_abcdefgh"}})"},
      {frame(WsCmd::AibotSubscribe, "s", subscribe_body("b1", "s1")),
       R"({"cmd":"aibot_subscribe","headers":{"req_id":"s"},"body":{"bot_id":"b1","secret":"s1"}})"},
      {frame(WsCmd::AibotRespondMsg, "cb", respond_markdown_body("hi")),
       R"({"cmd":"aibot_respond_msg","headers":{"req_id":"cb"},"body":{"markdown":{"content":"hi"},"msgtype":"markdown"}})"},
      {frame(WsCmd::AibotSendMsg, "m", send_markdown_body("u1", "yo")),
       R"({"cmd":"aibot_send_msg","headers":{"req_id":"m"},"body":{"chatid":"u1","markdown":{"content":"yo"},"msgtype":"markdown"}})"},
      {frame(std::nullopt, "a", std::nullopt, -5, "no"),
       R"({"headers":{"req_id":"a"},"errcode":-5,"errmsg":"no"})"},
  };
  // The comparison is by character, so member order counts: cmd, headers, body, errcode, errmsg.
  for (const auto& c : cases) EXPECT_EQ(write_ws_frame(c.frame), c.text);
}

TEST(WecomFrames, ReadsFramesInAnyOrderAndRefusesBadOnes) {
  struct Case {
    std::string text;
    bool readable;
    std::optional<WsCmd> cmd = {};
    std::optional<std::int32_t> errcode = {};
  };
  // A null member reads like an absent one, and an unknown member is skipped. A repeated member,
  // an unknown command or a missing req_id refuses the whole frame. 3000000000 is refused because
  // it exceeds the int32 maximum of 2147483647.
  const Case cases[] = {
      {R"({"errcode":0,"cmd":null,"headers":{"req_id":"r"}})", true, std::nullopt, 0},
      {R"({"headers":{"req_id":"r"},"cmd":"aibot_upload_media_init","extra":[1]})", true,
       WsCmd::AibotUploadMediaInit},
      {R"({"body":null,"errmsg":null,"errcode":null,"headers":{"req_id":"r"},"cmd":"aibot_msg_callback"})",
       true, WsCmd::AibotMsgCallback},
      {R"({"cmd":"ping"})", false},
      {R"({"cmd":"ping","headers":"r"})", false},
      {R"({"cmd":"ping","headers":{}})", false},
      {R"({"cmd":"ping","headers":{"req_id":"r"},"cmd":"ping"})", false},
      {R"({"cmd":"aibot_bogus","headers":{"req_id":"r"}})", false},
      {R"({"headers":{"req_id":"r"},"errcode":3000000000})", false},
      {R"({"headers":{"req_id":"r"},"errcode":"0"})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_ws_frame(c.text);
    ASSERT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().full_text());
    if (!read) continue;
    EXPECT_EQ(read->cmd, c.cmd);
    EXPECT_EQ(read->errcode, c.errcode);
    EXPECT_EQ(read->headers.req_id, "r");
  }
}

TEST(WecomFrames, FurtherHeaderMembersSurviveReadingAndWriting) {
  // Only req_id moves to the front. The other header members keep their incoming order, z before
  // a, and the nested null is kept, unlike a null at the top level.
  auto read =
      read_ws_frame(R"({"headers":{"z":1,"req_id":"r","a":{"y":2,"b":null}},"cmd":"aibot_msg_callback"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(write_ws_frame(*read),
            R"({"cmd":"aibot_msg_callback","headers":{"req_id":"r","z":1,"a":{"y":2,"b":null}}})");
}

TEST(WecomFrames, RequestIdsHaveTheCommandTheTimeAndEightRandomCharacters) {
  const std::regex form("^aibot_send_msg_1700000000123_[a-z0-9]{8}$");
  std::set<std::string> seen;
  // Command and time are the same in all rounds, so only the random tail can differ. The check
  // below asks for more than one distinct id, which tolerates a chance repeat.
  for (int i = 0; i < 20; ++i) {
    auto id = make_req_id("aibot_send_msg", 1700000000123);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 1u);
  // A negative time is written as 0. Only the first seven characters are compared because the tail
  // is random.
  EXPECT_EQ(make_req_id("ping", -7).substr(0, 7), "ping_0_");
  // Without a time argument the current time in milliseconds is used, which has at least 13
  // digits.
  EXPECT_TRUE(std::regex_match(make_req_id("aibot_subscribe"),
                               std::regex("^aibot_subscribe_[0-9]{13,}_[a-z0-9]{8}$")));
}

TEST(WecomFrames, RefusalTextHasAnEmptyMessageWhenThePeerGaveNone) {
  EXPECT_EQ(describe_ack_failure(40001, std::nullopt), "errcode=40001 errmsg=");
  EXPECT_EQ(describe_ack_failure(-1, "x y"), "errcode=-1 errmsg=x y");
}

}  // namespace
}  // namespace tarvo::connector::im::wecom
