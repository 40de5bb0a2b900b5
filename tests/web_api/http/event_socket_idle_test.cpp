// Event sockets whose browsers never read must neither starve the API's requests nor be held for ever:
// requests keep places of their own however many sockets are open, and a socket that hears nothing from its
// peer (the peer does not even answer the server's Ping) is dropped at its limit, while a reading one stays.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "support/raw_socket.h"
#include "web_api/api_core.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using tarvo::test::RawSocket;
using test::TestServerOptions;
using test::TestWebServer;

constexpr auto kIdleWait = 60s;
constexpr std::size_t kMaxConnections = 32;  // 8 of them kept for requests

std::string head_status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// An event socket that reads its 101 answer and then nothing, on a receive buffer too small to hide it.
struct NonReader {
  RawSocket socket;
  std::string status;
  NonReader(std::uint16_t port, const std::string& host) : socket(port, 4096) {
    if (!socket.send(tarvo::test::websocket_upgrade_request("/api/events", host))) return;
    auto head = socket.read_head(kIdleWait);
    status = head ? head_status(*head) : "no answer";
  }
};

HostEventSender& broadcast_of(TestWebServer& server) { return core(*server.api()).host_events; }

// `count` frames of 8 KB: more than a socket that does not read can hide in the system's buffers.
void flood(TestWebServer& server, int count) {
  const std::string padding(8000, 'x');
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(broadcast_of(server).send({"streaming:delta", {{"conversationId", "c-1"}, {"n", i}, {"delta", padding}}}));
}

// The receiver count has no change signal: polled, within the deadline.
bool receivers_reach(TestWebServer& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
  while (broadcast_of(server).receiver_count() != count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return broadcast_of(server).receiver_count() == count;
}

TEST(EventSocketIdle, RequestsAreAnsweredWhileSocketsThatNeverReadHoldEveryPlaceTheyMayTake) {
  TestServerOptions options;
  options.connection_limits.max_connections = kMaxConnections;
  TestWebServer server(options);

  // Upgrades until two are refused: the sockets take all places but the quarter kept for requests.
  std::vector<NonReader> sockets;
  std::size_t refused = 0;
  while (refused < 2 && sockets.size() < kMaxConnections) {
    NonReader next(server.port(), server.host());
    if (next.status == "HTTP/1.1 101 Switching Protocols") {
      sockets.push_back(std::move(next));
    } else {
      EXPECT_EQ(next.status, "HTTP/1.1 503 Service Unavailable");
      ++refused;
    }
  }
  EXPECT_EQ(sockets.size(), kMaxConnections - kMaxConnections / 4);
  // Every open socket's writes stall on its peer.
  flood(server, 400);

  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::raw_status(server.raw_get("/api/health")), 200) << i;

  // Connections that send nothing fill the places left; the next request still gets one.
  std::vector<RawSocket> silent;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    silent.emplace_back(server.port());
    ASSERT_TRUE(silent.back().connected());
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::raw_status(server.raw_get("/api/health")), 200) << i;
}

TEST(EventSocketIdle, APeerThatDoesNotReadIsDroppedAtTheLimitWhileAReadingOneStays) {
  TestServerOptions options;
  options.connection_limits.event_socket_idle_timeout = 4s;  // a Ping every 2 s of silence
  TestWebServer server(options);

  net::WsConnectOptions o;
  o.report_control_frames = true;
  auto reading = server.ws_connect(o);
  ASSERT_TRUE(reading) << reading.error().full_text();
  NonReader stalled(server.port(), server.host());
  ASSERT_EQ(stalled.status, "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(receivers_reach(server, 2));

  // The reading browser takes every frame and answers the Pings; it stays past three of them.
  struct Seen {
    int pings = 0;
    bool after = false;
    std::string ended;
    std::promise<void> third_ping;
  };
  auto seen = std::make_shared<Seen>();
  auto third_ping = seen->third_ping.get_future();
  auto ws = *reading;
  auto reader = async::spawn(server.runtime().executor(), [ws, seen]() mutable -> async::Task<void> {
    for (;;) {
      auto m = co_await ws.read();
      if (!m || m->kind == net::WsMessageKind::close) {
        seen->ended = m ? "closed" : m.error().full_text();
        break;
      }
      if (m->kind == net::WsMessageKind::ping && ++seen->pings == 3) seen->third_ping.set_value();
      if (m->kind == net::WsMessageKind::text && m->data.find("\"after:pings\"") != std::string::npos) {
        seen->after = true;
        break;
      }
    }
    if (seen->pings < 3) seen->third_ping.set_value();
  });
  flood(server, 200);  // within the broadcast's 256: the reading socket never falls behind

  // The stalled one is dropped although a frame to it is still unwritten; its connection ends once its
  // peer takes what the system had buffered.
  ASSERT_TRUE(receivers_reach(server, 1)) << "the socket that does not read is still held";
  EXPECT_FALSE(stalled.socket.read_until_closed(kIdleWait).empty());

  ASSERT_EQ(third_ping.wait_for(kIdleWait), std::future_status::ready) << "no third Ping came";
  ASSERT_TRUE(broadcast_of(server).send({"after:pings", nlohmann::json::object()}));
  (void)server.run(reader.join());
  EXPECT_TRUE(seen->after) << "the reading socket ended: " << seen->ended;
  EXPECT_GE(seen->pings, 3);
}

}  // namespace
}  // namespace tarvo::web_api
