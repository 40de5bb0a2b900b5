#include "connector/im/feishu/stream.h"

#include <future>

#include <zlib.h>

#include "support/child_process.h"
#include "tarvo_build_paths.h"

#include "connector/im/feishu/feishu_test_support.h"

namespace tarvo::connector::im::feishu_test {
class FeishuStream : public FeishuStreamHarness {};
}  // namespace tarvo::connector::im::feishu_test

namespace tarvo::connector::im::feishu_test {
namespace {

using Reply = test::FeishuFixture::EndpointReply;

std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

nlohmann::json p2p_event(const std::string& message_id, const std::string& text = "hi") {
  return test::feishu_message_event(message_id, "p2p", "oc_chat", "ou_user", "text", {{"text", text}},
                                    "1767000000000");
}

test::FeishuTestFrame fragment(std::uint64_t seq_id, const std::string& message_id, int sum, int seq,
                               std::string payload) {
  test::FeishuTestFrame frame;
  frame.seq_id = seq_id;
  frame.method = 1;
  frame.headers = {{"type", "event"},
                   {"message_id", message_id},
                   {"sum", std::to_string(sum)},
                   {"seq", std::to_string(seq)}};
  frame.payload = std::move(payload);
  return frame;
}

TEST_F(FeishuStream, AsksTheEndpointWithTheCredentialsAndConnects) {
  connect();
  auto requests = platform_.endpoint_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"AppID":"cli_a","AppSecret":"sec"})");
  EXPECT_EQ(requests[0].header("locale"), "zh");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarvo-desktop/0.1 (feishu-ws-client)");
  ASSERT_TRUE(test::wait_until([&] { return states().size() >= 2; }));
  EXPECT_EQ(states()[0].first, shared::ChannelState::Connecting);
  EXPECT_EQ(states()[1], (std::pair<shared::ChannelState, std::optional<std::string>>{shared::ChannelState::Connected, {}}));
}

TEST_F(FeishuStream, AMessageFrameIsAcknowledgedAndForwarded) {
  connect();
  platform_.push_frame(test::feishu_message_frame(41, p2p_event("om_1"), "fm_1"));
  auto message = held_message();
  ASSERT_TRUE(message);
  // Not acknowledged before the road has it on file.
  EXPECT_TRUE(acks().empty());
  message->receipt.confirm();
  EXPECT_EQ(message->message_id, "om_1");
  EXPECT_EQ(message->chat_id, "oc_chat");
  EXPECT_EQ(message->sender_id, "ou_user");
  EXPECT_EQ(message->sender_name, "ou_user");
  EXPECT_EQ(message->text, "hi");
  EXPECT_TRUE(message->one_to_one);
  EXPECT_EQ(message->time_ms, 1767000000000);
  ASSERT_TRUE(platform_.wait_for_ws_frames(1));
  auto ack = acks().at(0);
  EXPECT_EQ(ack.seq_id, 41u);
  EXPECT_EQ(ack.log_id, 7u);
  EXPECT_EQ(ack.method, 1);
  ASSERT_FALSE(ack.headers.empty());
  EXPECT_EQ(ack.headers.back(), (std::pair<std::string, std::string>{"biz_rt", "0"}));
  EXPECT_EQ(ack.header("message_id"), "fm_1");
  EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
}

TEST_F(FeishuStream, RejectedCredentialsStopTheLoopWithConfigError) {
  std::size_t requests = 0;
  for (Reply reply : {Reply::Http401, Reply::Code99991663}) {
    SCOPED_TRACE(static_cast<int>(reply));
    log_.clear();
    platform_.set_endpoint_reply(reply);
    start_loop();
    ASSERT_TRUE(test::wait_until([&] { return loop_ended(); }));
    EXPECT_EQ(states().back(), (std::pair<shared::ChannelState, std::optional<std::string>>{
                                   shared::ChannelState::ConfigError, "飞书 AppID / AppSecret 有误，请重新配置"}));
    EXPECT_EQ(platform_.endpoint_requests().size(), ++requests);
    EXPECT_EQ(log_.messages_with("[feishu-stream] open failed: ").size(), 1u);
    EXPECT_EQ(clock_.sleepers(), 0u);
  }
}

TEST_F(FeishuStream, OtherEndpointFailuresRetryOnTheBackoffSchedule) {
  platform_.queue_endpoint_reply(Reply::Code1);
  platform_.queue_endpoint_reply(Reply::NotJson);
  platform_.queue_endpoint_reply(Reply::Code1);
  platform_.queue_endpoint_reply(Reply::Code1);
  platform_.queue_endpoint_reply(Reply::Code1);
  start_loop();
  std::vector<async::Duration> delays;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(platform_.wait_for_endpoint_requests(static_cast<std::size_t>(i)));
    delays.push_back(backoff());
  }
  EXPECT_EQ(delays, (std::vector<async::Duration>{5s, 15s, 30s, 60s, 60s}));
  ASSERT_TRUE(platform_.wait_for_ws_connections(1));
  auto failures = log_.messages_with("[feishu-stream] open failed: ");
  ASSERT_GE(failures.size(), 2u);
  EXPECT_NE(failures[0].find("feishu ws endpoint errcode=1"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("parse feishu ws endpoint body: <html>busy</html>"), std::string::npos)
      << failures[1];
  EXPECT_EQ(states().back().first, shared::ChannelState::Connected);
}

TEST_F(FeishuStream, ADroppedSocketReconnectsAfterFiveThenFifteenSeconds) {
  connect();
  platform_.queue_endpoint_reply(Reply::Ok);
  platform_.drop_ws();
  EXPECT_EQ(backoff(), 5s);
  ASSERT_TRUE(platform_.wait_for_ws_connections(2));
  EXPECT_EQ(platform_.endpoint_requests().size(), 2u);
  // Success resets the schedule; a failing request after the next drop advances it.
  platform_.queue_endpoint_reply(Reply::Code1);
  platform_.drop_ws();
  EXPECT_EQ(backoff(), 5s);
  ASSERT_TRUE(platform_.wait_for_endpoint_requests(3));
  EXPECT_EQ(backoff(), 15s);
  ASSERT_TRUE(platform_.wait_for_ws_connections(3));
  EXPECT_EQ(platform_.endpoint_requests().size(), 4u);
  EXPECT_FALSE(log_.messages_with("[feishu-stream] ws loop ended: ").empty());
}

TEST_F(FeishuStream, TheServersCloseEndsTheSessionWithoutErrorAndReconnects) {
  connect();
  platform_.close_ws();
  EXPECT_EQ(backoff(), 5s);
  ASSERT_TRUE(platform_.wait_for_ws_connections(2));
  EXPECT_EQ(log_.messages_with("[feishu-stream] server sent Close: ").size(), 1u);
  EXPECT_TRUE(log_.messages_with("[feishu-stream] ws loop ended: ").empty());
}

TEST_F(FeishuStream, FragmentsInAnyOrderMakeOneEvent) {
  connect();
  std::string payload = p2p_event("om_frag", "fragmented").dump();
  std::size_t third = payload.size() / 3;
  std::vector<std::string> parts = {payload.substr(0, third), payload.substr(third, third),
                                    payload.substr(2 * third)};
  platform_.push_frame(fragment(3, "fm_x", 3, 2, parts[2]));
  platform_.push_frame(fragment(1, "fm_x", 3, 0, parts[0]));
  platform_.push_frame(fragment(2, "fm_x", 3, 1, parts[1]));
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "fragmented");
  ASSERT_TRUE(platform_.wait_for_ws_frames(3));
  auto got = acks();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::uint64_t> seq_ids;
  for (const auto& ack : got) {
    seq_ids.push_back(ack.seq_id);
    EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
  }
  EXPECT_EQ(seq_ids, (std::vector<std::uint64_t>{3, 1, 2}));
  // A second of "sum" 2 without a message id is a whole message.
  auto whole = fragment(4, "", 2, 0, p2p_event("om_whole").dump());
  platform_.push_frame(whole);
  auto second = next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message_id, "om_whole");
}

TEST_F(FeishuStream, BrokenFragmentHeadersNeverEndTheSession) {
  connect();
  platform_.push_frame(fragment(1, "fm_neg", 2, -1, "x"));
  platform_.push_frame(fragment(2, "fm_huge", 2000000000, 0, "x"));
  platform_.push_frame(fragment(3, "fm_far", 2, 1999999999, "x"));
  platform_.push_frame(test::feishu_message_frame(4, p2p_event("om_after")));
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_id, "om_after");
  EXPECT_EQ(platform_.ws_connections(), 1);
}

TEST_F(FeishuStream, TheFragmentTableEvictsHalfWhenFull) {
  connect();
  for (int i = 0; i < 1024; ++i) platform_.push_frame(fragment(i, "fm_" + std::to_string(i), 2, 0, "{"));
  ASSERT_TRUE(platform_.wait_for_ws_frames(1024, 60s));
  EXPECT_TRUE(log_.messages_with("fragment eviction").empty());
  platform_.push_frame(fragment(5000, "fm_new", 2, 0, "{"));
  ASSERT_TRUE(platform_.wait_for_ws_frames(1025));
  auto lines = log_.messages_with("[feishu-stream] fragment eviction: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lost 512 partial messages (cap=1024, current_size=512)"), std::string::npos)
      << lines[0];
}

TEST_F(FeishuStream, GzipPayloadsAreInflatedAndBadFramesAreLeftUnanswered) {
  connect();
  platform_.push_binary(std::string("\x0b", 1));  // wire type 3: not a frame
  auto bad_gzip = test::feishu_message_frame(2, p2p_event("om_bad"));
  bad_gzip.payload_encoding = "gzip";
  bad_gzip.payload = "not gzip";
  platform_.push_frame(bad_gzip);
  auto not_json = test::feishu_message_frame(3, p2p_event("om_nj"));
  not_json.payload = "{not json";
  platform_.push_frame(not_json);
  auto zipped = test::feishu_message_frame(4, p2p_event("om_zip", "压缩"));
  zipped.payload_encoding = "gzip";
  zipped.payload = gzip(zipped.payload);
  platform_.push_frame(zipped);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "压缩");
  ASSERT_TRUE(platform_.wait_for_ws_frames(1));
  auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq_id, 4u);
  EXPECT_EQ(got[0].payload_encoding, "gzip");  // kept, although the answer is plain JSON
  auto errors = log_.messages_with("[feishu-stream] frame error: ");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("decode protobuf frame: unsupported wire type 3 for field 1"), std::string::npos);
  EXPECT_NE(errors[1].find("gunzip frame payload"), std::string::npos);
  EXPECT_NE(errors[2].find("parse event json"), std::string::npos);
  EXPECT_EQ(platform_.ws_connections(), 1);
}

TEST_F(FeishuStream, PingsAreAnsweredAndTheHeartbeatKeepsItsPeriod) {
  platform_.set_client_config(nlohmann::json{{"PingInterval", 30}});
  connect();
  platform_.push_ping("ab");
  ASSERT_TRUE(platform_.wait_for_ws([&] { return !platform_.ws_pongs().empty(); }));
  EXPECT_EQ(platform_.ws_pongs().front(), "ab");
  // A pong frame with other settings changes nothing.
  test::FeishuTestFrame pong;
  pong.method = 0;
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":5})";
  platform_.push_frame(pong);
  ASSERT_TRUE(
      test::wait_until([&] { return !log_.messages_with("pong with ClientConfig update ping=5s").empty(); }));
  EXPECT_EQ(advance_to_next_sleep(), 30s);
  ASSERT_TRUE(platform_.wait_for_ws([&] { return platform_.ws_pings() == 1; }));
  EXPECT_EQ(advance_to_next_sleep(), 30s);
  ASSERT_TRUE(platform_.wait_for_ws([&] { return platform_.ws_pings() == 2; }));
  EXPECT_TRUE(platform_.ws_received().empty());  // control frames are never answered
}

TEST_F(FeishuStream, CancellingClosesTheSocketAndEndsTheLoop) {
  connect();
  cancel_.cancel();
  ASSERT_TRUE(test::wait_until([&] { return loop_ended(); }));
  ASSERT_TRUE(platform_.wait_for_ws([&] { return platform_.ws_closed_by_client(1); }));
  EXPECT_EQ(log_.messages_with("[feishu-stream] cancel observed, closing ws").size(), 1u);
  EXPECT_EQ(platform_.endpoint_requests().size(), 1u);
}

// A stop while a message waits for the road to have it on file (its receipt still held) ends the session at
// once rather than after the receipt's minute, and leaves the message unacknowledged for the platform to
// deliver again.
TEST_F(FeishuStream, CancellingWhileAMessageAwaitsItsReceiptEndsTheLoopWithoutAnAck) {
  connect();
  platform_.push_frame(test::feishu_message_frame(42, p2p_event("om_2"), "fm_2"));
  auto message = held_message();
  ASSERT_TRUE(message);
  cancel_.cancel();
  ASSERT_TRUE(test::wait_until([&] { return loop_ended(); })) << "the session still waits for the receipt";
  ASSERT_TRUE(platform_.wait_for_ws([&] { return platform_.ws_closed_by_client(1); }));
  EXPECT_TRUE(acks().empty()) << "a message the road never had was acknowledged";
}

// The fixture held to the real wire: the platform's own npm client fetches the endpoint, opens the
// WebSocket, receives the scripted event and acknowledges it; the project's loop then passes the same
// exchange.
TEST_F(FeishuStream, PlatformClientAndOursPassTheSameExchange) {
#ifndef TARVO_TEST_FEISHU_NPM
  GTEST_SKIP() << "built without the npm Feishu client";
#else
  const auto event = p2p_event("om_sdk", "from the fixture");
  auto frame_for = [&](std::uint64_t seq_id) { return test::feishu_message_frame(seq_id, event, "fm_sdk"); };
  auto is_ack_of = [](std::uint64_t seq_id) {
    return [seq_id](const test::FeishuFixture::WsReceived& got) {
      return got.frame && got.frame->method == 1 && got.frame->seq_id == seq_id;
    };
  };
  auto ack_among = [&](std::uint64_t seq_id) -> std::optional<test::FeishuTestFrame> {
    for (const auto& got : platform_.ws_received())
      if (is_ack_of(seq_id)(got)) return *got.frame;
    return std::nullopt;
  };
  tarvo::testing::ChildRun child;
  child.args = {std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/im/feishu/ws_probe.mjs",
                (tarvo::testing::built_program("test-feishu-npm") / "node_modules").string(),
                platform_.api_base(), "cli_a1b2c3d4e5f60718", "sdk_sec"};
  child.timeout = 120s;  // bounds only a hang
  auto ran =
      std::async(std::launch::async, [&] { return tarvo::testing::run_child("/usr/bin/node", child); });
  // As long as the child may take: node's start alone can take tens of seconds on a loaded machine.
  if (!platform_.wait_for_ws_connections(1, child.timeout)) {
    auto failed = ran.get();
    FAIL() << "the client did not connect: " << failed.err << failed.out;
  }
  // The client listens for data frames only once it has sent its first ping.
  ASSERT_TRUE(platform_.wait_for_ws_frames(1));
  platform_.push_frame(frame_for(501));
  ASSERT_TRUE(platform_.wait_for_ws([&] { return ack_among(501).has_value(); }));
  platform_.close_ws();
  auto result = ran.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto printed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_EQ(printed["message_id"], "om_sdk") << result.out;
  auto theirs = *ack_among(501);
  auto requests = platform_.endpoint_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            (nlohmann::json{{"AppID", "cli_a1b2c3d4e5f60718"}, {"AppSecret", "sdk_sec"}}));
  EXPECT_EQ(requests[0].header("locale"), "zh");

  start_loop();
  ASSERT_TRUE(platform_.wait_for_ws_connections(2));
  platform_.push_frame(frame_for(502));
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "from the fixture");
  ASSERT_TRUE(platform_.wait_for_ws([&] { return ack_among(502).has_value(); }));
  auto ours = *ack_among(502);
  // The same answer but for the handling time the client reports in biz_rt.
  EXPECT_EQ(ours.headers.size(), theirs.headers.size());
  EXPECT_EQ(ours.headers.back().first, theirs.headers.back().first);
  EXPECT_EQ(nlohmann::json::parse(ours.payload)["code"], nlohmann::json::parse(theirs.payload)["code"]);
  EXPECT_EQ(ours.log_id, theirs.log_id);
  EXPECT_EQ(ours.service, theirs.service);
#endif
}

TEST_F(FeishuStream, GunzipRefusesBrokenData) {
  EXPECT_FALSE(feishu_gunzip("plain"));
  EXPECT_FALSE(feishu_gunzip(""));
}

}  // namespace
}  // namespace tarvo::connector::im::feishu_test
