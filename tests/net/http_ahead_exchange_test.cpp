// A GET written and its head read on the connection opened ahead, with no transfer between: every answer
// once the request went is kept, so the peer is asked once (a 2xx of a declared length with its body's
// rest on the socket, chunks and a body to the connection's end decoded by the body reader, redirects
// followed on connections of their own or handed on where this road does not go, an error answer with its
// whole body), a named peer is resolved off the caller's thread, nothing is sent where the request or
// connection does not fit, a head that never comes fails as a timeout, and the kept connection is shut
// down when it goes quiet for the idle time or is aborted. An https peer is asked on the same road through
// a TLS session: its bodies come whole, its sessions are resumed, and a certificate that is not trusted or
// not the host's is refused before a byte of the request goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "net/download/connection_ahead.h"
#include "net/download/http_ahead_exchange.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/test_home.h"
#include "support/test_tls.h"

using namespace std::chrono_literals;
using tarvo::net::ConnectionAhead;
using tarvo::net::HttpAheadAnswer;
using tarvo::net::HttpAheadBodyReader;
using tarvo::net::HttpAheadFraming;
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
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A TLS peer of its own at `address` (any loopback address) with `certs`: it takes one connection, and
// counts the bytes of a request that came through its session (none where the client refused it).
class OneTlsPeer {
 public:
  OneTlsPeer(const char* address, const tarvo::test::TestCertificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const bool loaded = certs.ok && SSL_CTX_use_certificate_chain_file(ctx_, certs.server_cert.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t length = sizeof at;
    if (loaded && ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
    url_ = "https://" + std::string(address) + ":" + std::to_string(port_) + "/item";
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char request[4096];
        const int n = SSL_read(ssl, request, sizeof request);
        if (n > 0) request_bytes_ += n;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~OneTlsPeer() {
    (void)finish();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  // The bytes of a request that came through the session, once its one connection is over.
  int finish() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return request_bytes_;
  }
  OneTlsPeer(const OneTlsPeer&) = delete;
  OneTlsPeer& operator=(const OneTlsPeer&) = delete;
  const std::string& url() const { return url_; }
  bool listening() const { return port_ != 0; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
  std::atomic<int> request_bytes_{0};
  std::thread thread_;
};

class HttpAheadExchange : public ::testing::Test {
 protected:
  // The exchange on a connection ahead to an https `request.url` (its TCP connect started; the TLS is the
  // exchange's).
  HttpResult<std::optional<HttpAheadAnswer>> tls_exchange(HttpRequest request) {
    auto ahead = ConnectionAhead::open(request.url);
    EXPECT_TRUE(ahead);
    return tarvo::async::block_on(runtime_.connection_executor(),
                                  tarvo::net::get_on_connection_ahead(client_, std::move(request), ahead));
  }

  // The exchange on a connection ahead to `path`, its connect started and made.
  HttpResult<std::optional<HttpAheadAnswer>> exchange(HttpRequest request, bool connect = true) {
    auto ahead = connect ? ConnectionAhead::start(request.url) : ConnectionAhead::prepare(request.url);
    EXPECT_TRUE(ahead);
    // A kept connection is made already: the peer accepts none for it.
    if (connect && !ahead->kept()) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (server_.connections_accepted() < accepted_ + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ++accepted_;
    }
    return tarvo::async::block_on(runtime_.connection_executor(),
                                  tarvo::net::get_on_connection_ahead(client_, std::move(request), ahead));
  }

  // The answer's whole body as the body reader gives it, or the text of its error; with `length`, read
  // as a writer of a declared length reads it, asking no more once it has that many bytes.
  std::string read_body(HttpAheadAnswer& answer, std::optional<std::size_t> length = std::nullopt) {
    auto read = [&answer, length]() -> tarvo::async::Task<std::string> {
      HttpAheadBodyReader reader(answer);
      std::string out;
      while (!length || out.size() < *length) {
        auto piece = co_await reader.next(10s);
        if (!piece) co_return "error: " + piece.error().full_text();
        if (!*piece) co_return out;
        out += **piece;
      }
      co_return out;
    };
    return tarvo::async::block_on(runtime_.connection_executor(), read());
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

TEST_F(HttpAheadExchange, EveryAnswerIsKeptAndItsPeerAskedOnce) {
  server_.route("GET", "/moved", [](const TestRequest&, TestExchange& ex) {
    HttpHeaders headers;
    headers.add("Location", "/elsewhere?from=moved");
    ex.respond(302, "", headers);
  });
  server_.route("GET", "/elsewhere", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "over here"); });
  server_.route("GET", "/chunked", [](const TestRequest&, TestExchange& ex) {
    if (ex.begin_chunked(200) && ex.chunk(std::string(70'000, 'c')) && ex.pause(20ms) && ex.chunk("d"))
      (void)ex.end_chunked();
  });
  server_.route("GET", "/empty", [](const TestRequest&, TestExchange& ex) { ex.respond(204); });
  struct Row {
    const char* path;
    int status;
    HttpAheadFraming framing;
    std::string body;
    const char* final_path;
  };
  const Row rows[] = {
      {"/moved", 200, HttpAheadFraming::length, "over here", "/elsewhere?from=moved"},
      {"/chunked", 200, HttpAheadFraming::chunked, std::string(70'000, 'c') + "d", "/chunked"},
      {"/empty", 204, HttpAheadFraming::length, "", "/empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto asked = server_.requests().size();
    auto answer = exchange(HttpRequest::get(server_.url(row.path)));
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_TRUE(*answer) << "an answer was left to be asked again";
    EXPECT_EQ((*answer)->head.status, row.status);
    EXPECT_EQ((*answer)->framing, row.framing);
    EXPECT_EQ((*answer)->head.url, server_.url(row.final_path));
    EXPECT_FALSE((*answer)->elsewhere);
    const std::string body = read_body(**answer);
    EXPECT_TRUE(body == row.body) << body.substr(0, 200);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), asked + (row.final_path == std::string(row.path) ? 1 : 2));
    EXPECT_EQ(requests[asked].target, row.path) << "the first request was asked twice";
  }

  // HTTP/1.0 without a length: the body is what comes until the peer closes.
  RawPeer old("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it, then the close");
  auto answer = tarvo::async::block_on(
      runtime_.connection_executor(),
      tarvo::net::get_on_connection_ahead(client_, HttpRequest::get(old.url()), ConnectionAhead::start(old.url())));
  ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
  EXPECT_EQ((*answer)->head.http_version, "1.0");
  EXPECT_EQ((*answer)->framing, HttpAheadFraming::close);
  EXPECT_EQ(read_body(**answer), "all of it, then the close");
}

TEST_F(HttpAheadExchange, RedirectsFollowCurlsRules) {
  server_.route("GET", "/loop", [](const TestRequest&, TestExchange& ex) {
    HttpHeaders headers;
    headers.add("Location", "/loop");
    ex.respond(307, "", headers);
  });
  const tarvo::testing::TempDir certs;
  const tarvo::test::TlsFront front(tarvo::test::make_test_certificates(certs.path()), server_.port());
  ASSERT_TRUE(front.running()) << "the TLS front (socat) did not start";
  server_.route("GET", "/secure", [&front](const TestRequest&, TestExchange& ex) {
    HttpHeaders headers;
    headers.add("Location", front.url() + "/landed");
    ex.respond(301, "", headers);
  });
  server_.route("GET", "/other", [&](const TestRequest&, TestExchange& ex) {
    HttpHeaders headers;
    headers.add("Location", "http://localhost:" + std::to_string(server_.port()) + "/landed");
    ex.respond(303, "", headers);
  });
  server_.route("GET", "/landed", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "landed"); });

  {
    SCOPED_TRACE("a loop ends after max_redirects");
    auto options = HttpClientOptions{};
    options.max_redirects = 3;
    client_ = tarvo::net::HttpClient(options);
    auto answer = exchange(HttpRequest::get(server_.url("/loop")));
    ASSERT_FALSE(answer) << "a redirect loop was followed to its end";
    EXPECT_EQ(answer.error().kind(), tarvo::net::HttpErrorKind::redirect) << answer.error().full_text();
    EXPECT_EQ(server_.requests().size(), 4u);
  }
  client_ = tarvo::net::HttpClient(HttpClientOptions{});
  HttpRequest secret = HttpRequest::get(server_.url("/secure"));
  secret.headers.add("Authorization", "Bearer secret");
  secret.head_timeout = 60s;
  {
    SCOPED_TRACE("an https target is asked on the road through a TLS session, its credentials dropped");
    const auto asked = server_.requests().size();
    auto answer = exchange(secret);
    ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
    EXPECT_FALSE((*answer)->elsewhere) << "an https redirect was handed to curl's road";
    EXPECT_EQ((*answer)->head.status, 200);
    EXPECT_EQ((*answer)->head.url, front.url() + "/landed");
    EXPECT_TRUE((*answer)->link->tls());
    EXPECT_EQ(read_body(**answer), "landed");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_EQ(requests[asked + 1].target, "/landed");
    EXPECT_EQ(requests[asked + 1].header("Authorization"), "") << "credentials went to another origin";
  }
  {
    SCOPED_TRACE("another origin, by name, asked on a connection of its own");
    HttpRequest to_other = HttpRequest::get(server_.url("/other"));
    to_other.headers.add("Authorization", "Bearer secret");
    const auto asked = server_.requests().size();
    auto answer = exchange(to_other);
    ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
    EXPECT_EQ((*answer)->head.status, 200);
    EXPECT_EQ(read_body(**answer), "landed");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_EQ(requests[asked].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[asked + 1].target, "/landed");
    EXPECT_EQ(requests[asked + 1].header("Authorization"), "") << "credentials went to another origin";
    EXPECT_EQ(requests[asked + 1].header("Host"), "localhost:" + std::to_string(server_.port()));
  }
}

TEST_F(HttpAheadExchange, ANamedPeerIsResolvedAndAskedOnce) {
  server_.route("GET", "/item", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "by name"); });
  const std::string url = "http://localhost:" + std::to_string(server_.port()) + "/item";
  auto ahead = ConnectionAhead::prepare(url);
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->named());
  EXPECT_FALSE(ConnectionAhead::start(url)) << "a name was connected to on the caller's thread";
  auto answer = tarvo::async::block_on(runtime_.connection_executor(),
                                       tarvo::net::get_on_connection_ahead(client_, HttpRequest::get(url), ahead));
  ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
  EXPECT_EQ(read_body(**answer), "by name");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Host"), "localhost:" + std::to_string(server_.port()));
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

TEST_F(HttpAheadExchange, AGarbledHeadFailsAsMalformedAndACutOneAsBrokenOff) {
  // A garbled head is the peer's answer, told as one it got wrong (asking again would get the same); a
  // head cut by the peer's close is a connection broken off, not asked again either.
  struct Row {
    const char* bytes;
    bool malformed;
  };
  const Row rows[] = {{"garbage that is no status line\r\n\r\n", true},
                      {"HTTP/1.1 200 OK\r\nContent-Le", false},
                      {"", false},
                      {"HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\nbody", true},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    RawPeer peer(row.bytes);
    auto ahead = ConnectionAhead::start(peer.url());
    ASSERT_TRUE(ahead);
    auto answer = tarvo::async::block_on(runtime_.connection_executor(),
                                         tarvo::net::get_on_connection_ahead(client_, HttpRequest::get(peer.url()), ahead));
    ASSERT_FALSE(answer) << "a garbled or cut head was taken";
    EXPECT_EQ(answer.error().is_malformed(), row.malformed) << answer.error().full_text();
    if (!row.malformed) {
      EXPECT_TRUE(answer.error().is_unreachable()) << answer.error().full_text();
    }
  }
}

TEST_F(HttpAheadExchange, ChunksThatAreNoHttpFailAsMalformed) {
  RawPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\nzz\r\nbad\r\n");
  auto answer = tarvo::async::block_on(
      runtime_.connection_executor(),
      tarvo::net::get_on_connection_ahead(client_, HttpRequest::get(peer.url()), ConnectionAhead::start(peer.url())));
  ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
  EXPECT_EQ((*answer)->framing, HttpAheadFraming::chunked);
  EXPECT_TRUE(read_body(**answer).starts_with("error: ")) << "garbled chunks were passed on";
}

// A plain connection whose answer was read to its end carries the next request to the same peer (no
// connect, the peer accepts none); one whose body was dropped is closed, and the next request connects.
TEST_F(HttpAheadExchange, APlainConnectionReadToItsEndIsKeptForTheNextRequest) {
  server_.route("GET", "/one", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "x"); });
  struct Row {
    const char* name;
    bool read;  // the body read to its end (else dropped after the head)
    bool kept;  // the connection it came on was kept from the row before
  };
  const Row rows[] = {{"a first request", true, false},
                      {"after an answer read to its end", true, true},
                      {"dropped after its head", false, true},
                      {"after a dropped answer", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto asked = server_.requests().size();
    const auto connections = server_.connections_accepted();
    auto answer = exchange(HttpRequest::get(server_.url("/one")));
    ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
    HttpAheadAnswer& got = **answer;
    EXPECT_EQ(got.head.status, 200);
    EXPECT_FALSE(got.link->tls());
    EXPECT_EQ(got.link->kept(), row.kept);
    EXPECT_EQ(server_.connections_accepted(), connections + (row.kept ? 0 : 1));
    if (row.read) EXPECT_EQ(read_body(got, 1), "x");
    EXPECT_EQ(server_.requests().size(), asked + 1);
  }
}

TEST_F(HttpAheadExchange, ATlsPeersBodiesComeWholeAndItsConnectionIsKeptOrItsSessionResumed) {
  std::string large(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  server_.route("GET", "/large", [&large](const TestRequest&, TestExchange& ex) { ex.respond(200, large); });
  server_.route("GET", "/one", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "x"); });
  server_.route("GET", "/chunked", [&large](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200)) return;
    // Chunks of every size from a byte to a few records, cut across the TLS records.
    for (std::size_t at = 0, size = 1; at < large.size(); at += size, size = size * 3 % 70001 + 1)
      if (!ex.chunk(std::string_view(large).substr(at, size))) return;
    (void)ex.end_chunked();
  });
  const tarvo::testing::TempDir certs;
  const tarvo::test::TlsFront front(tarvo::test::make_test_certificates(certs.path()), server_.port());
  ASSERT_TRUE(front.running()) << "the TLS front (socat) did not start";
  // How the row's connection is made: a first one with a full handshake, one kept from the answer before
  // (read to its end), or a new one resuming the origin's session.
  enum class Made { full, kept, resumed };
  struct Row {
    const char* path;
    HttpAheadFraming framing;
    std::string body;
    bool read;  // the body read to its end (else dropped after the head: its connection is not kept)
    Made made;
  };
  const Row rows[] = {{"/one", HttpAheadFraming::length, "x", true, Made::full},
                      {"/large", HttpAheadFraming::length, large, true, Made::kept},
                      {"/chunked", HttpAheadFraming::chunked, large, true, Made::kept},
                      {"/large", HttpAheadFraming::length, large, false, Made::kept},
                      {"/one", HttpAheadFraming::length, "x", true, Made::resumed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + (row.read ? ", read" : ", dropped"));
    const auto asked = server_.requests().size();
    const auto connections = server_.connections_accepted();
    auto answer = tls_exchange(HttpRequest::get(front.url() + row.path));
    ASSERT_TRUE(answer && *answer) << (answer ? "left to curl" : answer.error().full_text());
    HttpAheadAnswer& kept = **answer;
    EXPECT_EQ(kept.head.status, 200);
    EXPECT_EQ(kept.framing, row.framing);
    ASSERT_TRUE(kept.link->tls());
    EXPECT_EQ(kept.link->kept(), row.made == Made::kept);
    EXPECT_EQ(kept.link->resumed(), row.made == Made::resumed);
    // socat makes a connection to the peer for each of its own.
    EXPECT_EQ(server_.connections_accepted(), connections + (row.made == Made::kept ? 0 : 1));
    if (row.read) {
      const std::string got = read_body(
          kept, row.framing == HttpAheadFraming::length ? std::optional<std::size_t>(row.body.size()) : std::nullopt);
      EXPECT_EQ(got.size(), row.body.size());
      EXPECT_TRUE(got == row.body) << "the body's bytes differ from the peer's";
    }
    EXPECT_EQ(server_.requests().size(), asked + 1);
    EXPECT_EQ(server_.requests().back().header("X-Marked"), "yes");
  }
}

TEST_F(HttpAheadExchange, ACertificateNotTrustedOrNotTheHostsIsRefusedBeforeTheRequest) {
  const tarvo::testing::TempDir certs;
  {
    SCOPED_TRACE("a certificate of a CA nobody trusts");
    const tarvo::test::TlsFront front(tarvo::test::make_untrusted_test_certificates(certs.path() / "untrusted"),
                                      server_.port());
    ASSERT_TRUE(front.running()) << "the TLS front (socat) did not start";
    auto answer = tls_exchange(HttpRequest::get(front.url() + "/item"));
    ASSERT_FALSE(answer) << "an untrusted peer was asked";
    EXPECT_EQ(answer.error().kind(), tarvo::net::HttpErrorKind::connect) << answer.error().full_text();
    EXPECT_NE(answer.error().full_text().find("not trusted"), std::string::npos) << answer.error().full_text();
    EXPECT_EQ(server_.requests().size(), 0u) << "the request went to an untrusted peer";
  }
  {
    SCOPED_TRACE("a trusted certificate for another address");
    const auto trusted = tarvo::test::make_test_certificates(certs.path() / "trusted");
    // The same peer at the address its certificate names is asked: only the address makes the difference.
    OneTlsPeer named("127.0.0.1", trusted);
    ASSERT_TRUE(named.listening());
    auto fine = tls_exchange(HttpRequest::get(named.url()));
    ASSERT_TRUE(fine && *fine) << (fine ? "left to curl" : fine.error().full_text());
    EXPECT_EQ(read_body(**fine), "ok");
    EXPECT_GT(named.finish(), 0);
    OneTlsPeer elsewhere("127.0.0.2", trusted);
    ASSERT_TRUE(elsewhere.listening());
    auto answer = tls_exchange(HttpRequest::get(elsewhere.url()));
    ASSERT_FALSE(answer) << "a peer whose certificate names another address was asked";
    EXPECT_EQ(answer.error().kind(), tarvo::net::HttpErrorKind::connect) << answer.error().full_text();
    EXPECT_NE(answer.error().full_text().find("mismatch"), std::string::npos) << answer.error().full_text();
    EXPECT_EQ(elsewhere.finish(), 0) << "the request went to a peer whose certificate names another address";
  }
}
