// A GET written and its head read on the connection opened ahead, with no transfer between: only a 2xx
// HTTP/1.1 answer of a declared length is kept (its body's rest on the socket), every other answer is left
// to curl's road with its connection closed, nothing is sent where the request or connection does not fit,
// a head that never comes fails as a timeout, and the kept connection is shut down when it goes quiet for
// the idle time or is aborted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "net/connection_ahead.h"
#include "net/http_ahead_exchange.h"
#include "net/http_client.h"
#include "support/http_test_server.h"

using namespace std::chrono_literals;
using tarvo::net::ConnectionAhead;
using tarvo::net::HttpAheadAnswer;
using tarvo::net::HttpClientOptions;
using tarvo::net::HttpHeaders;
using tarvo::net::HttpLayer;
using tarvo::net::HttpRequest;
using tarvo::net::HttpResponseHead;
using tarvo::net::HttpResult;
using tarvo::test::HttpTestServer;
using tarvo::test::TestExchange;
using tarvo::test::TestHandler;
using tarvo::test::TestRequest;

namespace {

// Marks every request it sees and counts the heads it is shown.
class MarkingLayer : public HttpLayer {
 public:
  void on_request(HttpRequest& request) override { request.headers.set("X-Marked", "yes"); }
  void on_response(const HttpResponseHead& head) override { seen_status = head.status; }
  int seen_status = 0;
};

// Everything the body's descriptor gives until it ends (EOF or an error), 10 s at most.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[64 * 1024];
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A peer on 127.0.0.1 that answers its one connection's request with `bytes` as they are, then closes.
class RawPeer {
 public:
  explicit RawPeer(std::string bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char request[4096];
      (void)::recv(fd, request, sizeof request, 0);
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class HttpAheadExchange : public ::testing::Test {
 protected:
  // The exchange on a connection ahead to `path`, its connect started and made.
  HttpResult<std::optional<HttpAheadAnswer>> exchange(HttpRequest request, bool connect = true) {
    auto ahead = connect ? ConnectionAhead::start(request.url) : ConnectionAhead::prepare(request.url);
    EXPECT_TRUE(ahead);
    if (connect) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (server_.connections_accepted() < accepted_ + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ++accepted_;
    }
    return tarvo::async::block_on(runtime_.connection_executor(),
                                  tarvo::net::get_on_connection_ahead(client_, std::move(request), ahead));
  }

  HttpTestServer server_;
  std::shared_ptr<MarkingLayer> layer_ = std::make_shared<MarkingLayer>();
  tarvo::net::HttpClient client_ = tarvo::net::HttpClient(HttpClientOptions{}).with_layer(layer_);
  tarvo::async::Runtime runtime_;
  std::size_t accepted_ = 0;

  void SetUp() override { runtime_.start(); }
};

}  // namespace

TEST_F(HttpAheadExchange, APlainBodyOfADeclaredLengthIsKeptWithItsRestOnTheSocket) {
  const std::string body(300 * 1024, 'x');
  server_.route("GET", "/item", [&](const TestRequest&, TestExchange& ex) {
    HttpHeaders headers;
    headers.add("X-Answer", "here");
    if (!ex.begin_fixed(200, body.size(), headers)) return;
    (void)ex.write_raw(body.substr(0, 1000));  // some with the head, the rest after a moment
    (void)ex.pause(20ms);
    (void)ex.write_raw(body.substr(1000));
  });
  HttpRequest request = HttpRequest::get(server_.url("/item?x=1"));
  request.headers.add("X-Asked", "by the test");
  auto answer = exchange(request);
  ASSERT_TRUE(answer) << answer.error().full_text();
  ASSERT_TRUE(*answer) << "a plain answer was left to curl";
  auto& kept = **answer;
  EXPECT_EQ(kept.head.status, 200);
  EXPECT_EQ(kept.head.headers.get("X-Answer").value_or(""), "here");
  EXPECT_EQ(kept.head.url, request.url);
  EXPECT_EQ(layer_->seen_status, 200);
  std::string got;
  for (const auto& piece : kept.body.before) got += piece;
  EXPECT_EQ(got.size() + kept.body.remaining, body.size());
  got += read_to_end(kept.body.fd);
  EXPECT_EQ(got, body);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/item?x=1");
  EXPECT_EQ(requests[0].header("X-Asked"), "by the test");
  EXPECT_EQ(requests[0].header("X-Marked"), "yes") << "the client's hooks did not run";
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(server_.connections_accepted(), 1u) << "a second connection was made";
}

TEST_F(HttpAheadExchange, EveryOtherAnswerIsLeftToCurlWithItsConnectionClosed) {
  struct Row {
    const char* path;
    TestHandler answer;
  };
  const Row rows[] = {
      {"/moved",
       [](const TestRequest&, TestExchange& ex) {
         HttpHeaders headers;
         headers.add("Location", "/elsewhere");
         ex.respond(302, "", headers);
       }},
      {"/chunked",
       [](const TestRequest&, TestExchange& ex) {
         if (ex.begin_chunked(200) && ex.chunk("a")) (void)ex.end_chunked();
       }},
      {"/empty", [](const TestRequest&, TestExchange& ex) { ex.respond(204); }},
      {"/closed", [](const TestRequest&, TestExchange& ex) { ex.close(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    server_.route("GET", row.path, row.answer);
    auto answer = exchange(HttpRequest::get(server_.url(row.path)));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_FALSE(*answer) << "an answer a relay cannot take whole was kept";
  }
  EXPECT_EQ(server_.requests().size(), std::size(rows));
}

// An error answer of a declared length is the caller's answer: kept with its whole body, asked once.
TEST_F(HttpAheadExchange, AnErrorAnswerIsKeptWithItsWholeBody) {
  const std::string envelope = R"({"error":{"code":"not_found","message":"no such item"}})";
  const std::string large(200'000, 'e');  // more than one read and the head's first bytes
  struct Row {
    const char* path;
    int status;
    const std::string* body;
  };
  const Row rows[] = {{"/missing", 404, &envelope}, {"/failing", 503, &large}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    server_.route("GET", row.path, [row](const TestRequest&, TestExchange& ex) { ex.respond(row.status, *row.body); });
    const auto asked = server_.requests().size();
    auto answer = exchange(HttpRequest::get(server_.url(row.path)));
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_TRUE(*answer) << "an error answer was left to be asked again";
    EXPECT_EQ((*answer)->head.status, row.status);
    std::string body;
    for (const std::string& piece : (*answer)->body.before) body += piece;
    EXPECT_TRUE(body == *row.body) << body.size() << " bytes of " << row.body->size();
    EXPECT_EQ((*answer)->body.remaining, 0u);
    EXPECT_EQ(server_.requests().size(), asked + 1);
  }
}

TEST_F(HttpAheadExchange, NothingIsSentWhereTheRequestOrItsConnectionDoesNotFit) {
  server_.route("GET", "/item", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "the item"); });
  server_.route("POST", "/item", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "the item"); });
  struct Row {
    const char* what;
    HttpRequest request;
    bool connect;
  };
  HttpRequest with_body = HttpRequest::post(server_.url("/item"));
  with_body.json("{}");
  HttpRequest with_cancel = HttpRequest::get(server_.url("/item"));
  with_cancel.cancel = tarvo::CancelToken();
  HttpRequest with_timeout = HttpRequest::get(server_.url("/item")).with_timeout(5s);
  HttpRequest bad_header = HttpRequest::get(server_.url("/item"));
  bad_header.headers.add("X-Split", "one\r\nX-Injected: two");
  const Row rows[] = {
      {"a body", with_body, true},
      {"a cancel token", with_cancel, true},
      {"an overall timeout", with_timeout, true},
      {"a field with a line break", bad_header, true},
      {"a connection not started", HttpRequest::get(server_.url("/item")), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = exchange(row.request, row.connect);
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_FALSE(*answer);
  }
  EXPECT_TRUE(server_.requests().empty()) << "a request went on the road that did not fit it";
}

TEST_F(HttpAheadExchange, AHeadThatDoesNotComeInTimeFailsAsATimeout) {
  server_.route("GET", "/slow", [](const TestRequest&, TestExchange& ex) {
    (void)ex.pause(2s);
    ex.respond(200, "late");
  });
  HttpRequest request = HttpRequest::get(server_.url("/slow"));
  request.head_timeout = 150ms;
  const auto started = std::chrono::steady_clock::now();
  auto answer = exchange(request);
  ASSERT_FALSE(answer) << "a head that never came was taken";
  EXPECT_TRUE(answer.error().is_timeout()) << answer.error().full_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(HttpAheadExchange, AKeptConnectionEndsWhenQuietForTheIdleTimeOrAborted) {
  server_.route("GET", "/stalls", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_fixed(200, 1 << 20)) return;
    (void)ex.write_raw("first");
    (void)ex.pause(5s);  // and nothing more
  });
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "idle");
    HttpRequest request = HttpRequest::get(server_.url("/stalls"));
    request.idle_timeout = abort ? 60s : 200ms;
    auto answer = exchange(request);
    ASSERT_TRUE(answer && *answer);
    auto& kept = **answer;
    const auto started = std::chrono::steady_clock::now();
    if (abort) kept.link->abort();
    std::string got;
    for (const auto& piece : kept.body.before) got += piece;
    got += read_to_end(kept.body.fd);
    EXPECT_EQ(got, "first");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the read of a quiet connection never ended";
  }
}

TEST_F(HttpAheadExchange, AGarbledHeadFailsAsMalformedAndACutOneIsLeftToCurl) {
  // A garbled head is the peer's answer, told as one it got wrong (asking again would get the same); a
  // head cut by the peer's close is not kept, and curl's road asks again.
  struct Row {
    const char* bytes;
    bool malformed;
  };
  const Row rows[] = {{"garbage that is no status line\r\n\r\n", true},
                      {"HTTP/1.1 200 OK\r\nContent-Le", false},
                      {"HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\nbody", true},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    RawPeer peer(row.bytes);
    auto ahead = ConnectionAhead::start(peer.url());
    ASSERT_TRUE(ahead);
    auto answer = tarvo::async::block_on(runtime_.connection_executor(),
                                         tarvo::net::get_on_connection_ahead(client_, HttpRequest::get(peer.url()), ahead));
    if (row.malformed) {
      ASSERT_FALSE(answer) << "a garbled head was taken";
      EXPECT_TRUE(answer.error().is_malformed()) << answer.error().full_text();
    } else {
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_FALSE(*answer) << "a cut head was kept";
    }
  }
}
