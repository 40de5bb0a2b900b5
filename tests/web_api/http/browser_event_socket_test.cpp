#include "web_api/http/browser_event_socket.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/json.h"
#include "support/log_capture.h"
#include "support/raw_socket.h"
#include "web_api/api_core.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using test::TestWebServer;

TEST(BrowserEventSocket, FrameDerivesSessionAndRunFromTopLevelMembers) {
  struct Case {
    const char* payload;
    const char* session;  // JSON text of the member
    const char* run;
  };
  const Case cases[] = {
      {R"({"sessionId":"s1","conversationId":"c1","runId":"r1"})", R"("s1")", R"("r1")"},
      {R"({"conversationId":"c1"})", R"("c1")", "null"},
      {R"({"sessionId":null,"conversationId":"c1"})", "null", "null"},
      {R"({"sessionId":7,"runId":5})", "null", "null"},
      {R"({"nested":{"sessionId":"s"}})", "null", "null"},
      {R"("plain text")", "null", "null"},
      {R"([{"sessionId":"s"}])", "null", "null"},
      {"null", "null", "null"},
      {R"({"sessionId":"quote\"d","z":1,"a":2})", R"("quote\"d")", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    HostEvent event{"streaming:delta", nlohmann::json::parse(c.payload)};
    auto text = browser_event_frame(event, 41);
    EXPECT_EQ(text, std::string(R"({"version":"v1","eventId":"web-41","type":"streaming:delta","sessionId":)") +
                        c.session + R"(,"runId":)" + c.run + R"(,"event":"streaming:delta","payload":)" +
                        to_json_text(event.payload) + "}");
  }
}

struct Frame {
  std::uint64_t seq = 0;
  nlohmann::json json;
};

class BrowserEventSocketServer : public ::testing::Test {
 protected:
  net::WsClient open(std::vector<std::string> subprotocols = {"tarvo-web-v1"}) {
    net::WsConnectOptions o;
    o.subprotocols = std::move(subprotocols);
    auto ws = server_.ws_connect(o);
    EXPECT_TRUE(ws) << ws.error().full_text();
    return *ws;
  }
  // The next frame. The socket subscribes before its 101 answer, so whatever is sent after the handshake
  // reaches it.
  Frame read(net::WsClient& ws) {
    auto m = server_.run(ws.read());
    EXPECT_TRUE(m) << m.error().full_text();
    Frame f;
    f.json = nlohmann::json::parse(m->data);
    f.seq = std::stoull(f.json.at("eventId").get<std::string>().substr(4));
    return f;
  }
  HostEventSender& events() { return core(*server_.api()).host_events; }
  TestWebServer server_;
};

TEST_F(BrowserEventSocketServer, SubprotocolIsEchoedOnlyWhenOffered) {
  EXPECT_EQ(open({"tarvo-web-v1"}).handshake().subprotocol, "tarvo-web-v1");
  EXPECT_EQ(open({"other", "tarvo-web-v1"}).handshake().subprotocol, "tarvo-web-v1");
  EXPECT_EQ(open({"other"}).handshake().subprotocol, "");
  EXPECT_EQ(open({}).handshake().subprotocol, "");
}

TEST_F(BrowserEventSocketServer, OriginIsCheckedAfterTheUpgradeValidation) {
  net::WsConnectOptions o;
  o.headers = {{"Origin", "http://evil.example"}};
  auto refused = server_.ws_connect(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().http_body, R"({"error":"origin forbidden"})");
  EXPECT_EQ(events().receiver_count(), 0u);

  auto plain = server_.get("/api/events", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(plain.status(), 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  EXPECT_EQ(plain.headers().get("content-type"), "text/plain; charset=utf-8");

  o.headers = {{"Origin", "http://127.0.0.1:5173"}};
  EXPECT_TRUE(server_.ws_connect(o));
}

TEST_F(BrowserEventSocketServer, EveryEventReachesEverySocketWithItsOwnEventId) {
  testing::ProcessLog log("app_lib::web_api");
  auto a = open();
  auto b = open();
  EXPECT_EQ(log.messages_with("connecting"),
            (std::vector<std::string>{"[web-api] browser event socket connecting (subscribers=1)",
                                      "[web-api] browser event socket connecting (subscribers=2)"}));
  ASSERT_TRUE(events().send({"turn:stage", {{"conversationId", "c-7"}, {"runId", "r-2"}}}));
  ASSERT_TRUE(events().send({"auth:expired", {{"message", "m"}}}));
  auto a1 = read(a), a2 = read(a), b1 = read(b), b2 = read(b);
  std::set<std::uint64_t> ids{a1.seq, a2.seq, b1.seq, b2.seq};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_LT(a1.seq, a2.seq);
  EXPECT_LT(b1.seq, b2.seq);
  for (auto* f : {&a1, &b1}) {
    f->json.erase("eventId");
    EXPECT_EQ(f->json, nlohmann::json::parse(
                           R"({"version":"v1","type":"turn:stage","sessionId":"c-7","runId":"r-2","event":"turn:stage","payload":{"conversationId":"c-7","runId":"r-2"}})"));
  }
  EXPECT_EQ(a2.json.at("type"), "auth:expired");
  EXPECT_TRUE(a2.json.at("sessionId").is_null());
}

TEST_F(BrowserEventSocketServer, BrowserMessagesAreIgnoredAndItsCloseEndsTheSubscription) {
  auto ws = open();
  ASSERT_TRUE(server_.run(ws.send_text("hello?")));
  ASSERT_TRUE(server_.run(ws.send_binary("bin")));
  ASSERT_TRUE(events().send({"x:y", nlohmann::json::object()}));
  EXPECT_EQ(read(ws).json.at("type"), "x:y");
  EXPECT_EQ(events().receiver_count(), 1u);
  (void)server_.run(ws.close(1000, "bye"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events().receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // the receiver count has no change signal: polled, within the deadline
  EXPECT_EQ(events().receiver_count(), 0u) << "the closed socket kept its receiver";
}

TEST_F(BrowserEventSocketServer, ShutdownEndsOpenSockets) {
  auto ws = open();
  EXPECT_TRUE(server_.stop());
  auto after = server_.run(ws.read());
  EXPECT_TRUE(!after || after->kind == net::WsMessageKind::close);
}

// A browser that stops reading while 10,000 deltas flow falls behind the broadcast: it gets every frame up
// to some point, whole and in order, then the Close 4001 "lagged", never a frame after a gap. Its receive
// buffer is held to a few kilobytes, so the frames the connection can hide are a few hundred at most (the
// server's send buffer) whatever the machine's load: the broadcast's 256 overrun well before the last.
class SocketLag : public BrowserEventSocketServer {};

TEST_F(SocketLag, ALaggingSocketIsClosedWith4001AfterAnUnbrokenPrefix) {
  constexpr auto kWait = std::chrono::milliseconds(20'000);
  testing::ProcessLog log("app_lib::web_api");
  tarvo::test::RawSocket ws(server_.port(), 4096);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.send(tarvo::test::websocket_upgrade_request("/api/events", server_.host())));
  const auto head = ws.read_head(kWait);
  ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101")) << head.value_or("no answer");
  constexpr int kDeltas = 10000;
  const std::string padding(2000, 'x');
  for (int i = 0; i < kDeltas; ++i)
    ASSERT_TRUE(events().send({"streaming:delta", {{"conversationId", "c-1"}, {"runId", "r-1"}, {"n", i}, {"delta", padding}}}));

  int next = 0;
  std::optional<net::WsMessage> closing;
  while (!closing) {
    auto m = ws.read_frame(kWait);
    ASSERT_TRUE(m) << "the socket ended without a Close after " << next << " frames";
    if (m->opcode == 0x8) {
      ASSERT_GE(m->payload.size(), 2u) << "a Close without a code";
      closing = net::WsMessage{net::WsMessageKind::close, m->payload.substr(2),
                               tarvo::test::websocket_close_code_of(m->payload, 0)};
      break;
    }
    auto frame = nlohmann::json::parse(m->payload);
    // A socket that opens as the deltas flow first gets the answer so far, then the deltas after it.
    if (frame.at("type") == "streaming:resume") {
      ASSERT_EQ(next, 0) << "the answer so far came after a delta";
      // Past the kept bound the answer so far is counted instead of kept.
      const auto held = frame.at("payload").at("text").get<std::string>().size() +
                        frame.at("payload").value("missing", std::size_t{0});
      ASSERT_EQ(held % padding.size(), 0u);
      next = static_cast<int>(held / padding.size());
      continue;
    }
    ASSERT_EQ(frame.at("payload").at("n"), next) << "a frame came after a gap";
    ++next;
  }
  // The Close answered (a zero mask leaves the code as it is) and the connection ended, as a browser does:
  // the server's close handshake then ends at once.
  ASSERT_TRUE(ws.send(tarvo::test::websocket_frame_head(0x8, 2) + "\x0F\xA1"));
  ws.close();
  EXPECT_LT(next, kDeltas) << "the socket never fell behind";
  EXPECT_EQ(closing->close_code, std::optional<std::uint16_t>(4001));
  EXPECT_EQ(closing->data, "lagged");
  auto lagged = log.messages_with("lagged by");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_TRUE(lagged[0].starts_with("[web-api] browser event subscriber lagged by ")) << lagged[0];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events().receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // the receiver count has no change signal: polled, within the deadline
  EXPECT_EQ(events().receiver_count(), 0u) << "the closed socket kept its receiver";
}

}  // namespace
}  // namespace tarvo::web_api
