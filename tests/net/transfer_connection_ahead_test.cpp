// A connection opened ahead of the exchange that uses it (ConnectionAhead): made only to an address
// literal of a plain http URL, taken by an exchange opened in its scope only when curl connects to that
// very address and the connection is made, and never changing what the exchange answers or how it fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/download/connection_ahead.h"
#include "net/http_client.h"
#include "support/http_test_server.h"

using namespace std::chrono_literals;
using tarvo::net::ConnectionAhead;
using tarvo::net::ConnectionAheadScope;
using tarvo::net::HttpClient;
using tarvo::net::HttpClientOptions;
using tarvo::net::HttpRequest;
using tarvo::test::HttpTestServer;
using tarvo::test::TestExchange;
using tarvo::test::TestRequest;

namespace {

// Waits until `server` has accepted `count` connections, 10 s at most.
bool accepted(const HttpTestServer& server, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.connections_accepted() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A port of 127.0.0.1 bound and not listening, held while it lives: a connect there is refused.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  RefusingPort() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port = ntohs(at.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
};

class HttpConnectionAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/item", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "the item"); });
    other_.route("GET", "/item", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "the other item"); });
  }
  HttpTestServer server_;
  HttpTestServer other_;
};

}  // namespace

TEST_F(HttpConnectionAhead, OnlyAPlainHttpAddressLiteralIsConnectedAhead) {
  const std::string port = std::to_string(server_.port());
  struct Row {
    std::string url;
    bool connected;
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + port + "/v1/items", true},
      {"http://127.0.0.1:" + port, true},
      {"https://127.0.0.1:" + port + "/v1/items", false},  // TLS is the exchange's to set up
      {"http://localhost:" + port + "/v1/items", false},   // a name is resolved by the exchange
      {"ftp://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.1:0/", false},
      {"http://[fe80::1%25eth0]:" + port + "/", false},  // a scoped address is left to curl
      {"not a url", false},
      {"", false},
  };
  std::size_t connections = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto ahead = ConnectionAhead::start(row.url);
    EXPECT_EQ(ahead != nullptr, row.connected);
    if (row.connected) {
      ++connections;
      EXPECT_TRUE(accepted(server_, connections)) << "the server never saw the connection";
    }
  }
  EXPECT_EQ(server_.connections_accepted(), connections);
}

TEST_F(HttpConnectionAhead, AnExchangeTakesTheConnectionMadeToItsAddress) {
  // Streamed and whole answers alike: the exchange sends its request on the connection made ahead, and
  // the server sees no second one.
  HttpClient client(HttpClientOptions{});
  std::size_t connections = 0;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto ahead = ConnectionAhead::start(server_.url("/item"));
    ASSERT_TRUE(ahead);
    ++connections;
    ASSERT_TRUE(accepted(server_, connections));
    std::string body;
    // Closed after each answer: a connection kept from the last exchange is no way round the one ahead.
    HttpRequest request = HttpRequest::get(server_.url("/item"));
    request.headers.add("Connection", "close");
    {
      const ConnectionAheadScope scope(ahead);
      if (streamed) {
        auto stream = client.open_stream(request);
        ASSERT_TRUE(stream) << stream.error().full_text();
        auto all = stream->read_all(1 << 20);
        ASSERT_TRUE(all) << all.error().full_text();
        body = *all;
      } else {
        auto answer = client.send(request);
        ASSERT_TRUE(answer) << answer.error().full_text();
        body = answer->body;
      }
    }
    EXPECT_EQ(body, "the item");
    EXPECT_EQ(ahead, nullptr) << "the exchange did not take the connection";
    EXPECT_EQ(server_.connections_accepted(), connections) << "the exchange made a connection of its own";
  }
}

TEST_F(HttpConnectionAhead, APreparedConnectionIsTakenOnlyOnceItsConnectStarted) {
  // Prepared and never connected: the exchange connects on its own and the prepared socket is closed; the
  // same connection once connect() has run is the one the exchange takes. A second connect() is nothing.
  HttpClient client(HttpClientOptions{});
  std::size_t connections = 0;
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "connect started" : "never connected");
    auto ahead = ConnectionAhead::prepare(server_.url("/item"));
    ASSERT_TRUE(ahead);
    if (started) {
      ahead->connect();
      ahead->connect();
      ++connections;
      ASSERT_TRUE(accepted(server_, connections));
    }
    HttpRequest request = HttpRequest::get(server_.url("/item"));
    request.headers.add("Connection", "close");
    {
      const ConnectionAheadScope scope(ahead);
      auto answer = client.send(request);
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_EQ(answer->body, "the item");
    }
    if (!started) ++connections;  // the exchange's own
    EXPECT_TRUE(accepted(server_, connections));
    EXPECT_EQ(server_.connections_accepted(), connections);
  }
  // An https peer's connection is prepared for the road of its own (which sets up its TLS), never started
  // for curl's, which sets up its own.
  const std::string https = other_.url("/item").replace(0, 4, "https");
  EXPECT_NE(ConnectionAhead::prepare(https), nullptr);
  EXPECT_EQ(ConnectionAhead::start(https), nullptr);
}

TEST_F(HttpConnectionAhead, AConnectionToAnotherAddressIsClosedAndTheExchangeConnectsItself) {
  HttpClient client(HttpClientOptions{});
  auto ahead = ConnectionAhead::start(other_.url("/item"));
  ASSERT_TRUE(ahead);
  ASSERT_TRUE(accepted(other_, 1));
  {
    const ConnectionAheadScope scope(ahead);
    auto stream = client.open_stream(HttpRequest::get(server_.url("/item")));
    ASSERT_TRUE(stream) << stream.error().full_text();
    auto all = stream->read_all(1 << 20);
    ASSERT_TRUE(all) << all.error().full_text();
    EXPECT_EQ(*all, "the item");
  }
  EXPECT_EQ(server_.connections_accepted(), 1u);
  // The other server's connection got no request and was let go.
  auto again = client.send(HttpRequest::get(other_.url("/item")));
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(again->body, "the other item");
  EXPECT_EQ(other_.requests().size(), 1u);
}

TEST_F(HttpConnectionAhead, AConnectionThatWasRefusedFailsTheExchangeAsWithoutIt) {
  // The exchange connects itself and fails the way it fails with no connection ahead.
  const RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/item";
  HttpClient client(HttpClientOptions{});
  auto plain = client.open_stream(HttpRequest::get(url));
  ASSERT_FALSE(plain);
  auto ahead = ConnectionAhead::start(url);
  std::this_thread::sleep_for(20ms);  // the refusal has come back by the time the exchange starts
  const ConnectionAheadScope scope(ahead);
  auto refused = client.open_stream(HttpRequest::get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), plain.error().kind()) << refused.error().full_text();
  EXPECT_EQ(refused.error().stage(), plain.error().stage()) << refused.error().full_text();
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().full_text();
}
