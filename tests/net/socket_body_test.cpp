// A streamed answer's rest taken off its transfer as a socket (HttpStream::take_socket_body_async): only
// a plain HTTP/1 body of a declared length is given, its bytes (those received before, then the socket's)
// are exactly the body, and the transfer's end (cancel, idle deadline) ends the socket's bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/http_test_server.h"

using namespace std::chrono_literals;
using tarvo::net::HttpClient;
using tarvo::net::HttpClientOptions;
using tarvo::net::HttpRequest;
using tarvo::net::HttpSocketBody;
using tarvo::net::HttpStream;
using tarvo::test::HttpTestServer;
using tarvo::test::TestExchange;
using tarvo::test::TestRequest;

namespace {

std::optional<HttpSocketBody> take(HttpStream& stream) {
  std::promise<std::optional<HttpSocketBody>> taken;
  auto got = taken.get_future();
  stream.take_socket_body_async([&taken](std::optional<HttpSocketBody> body) { taken.set_value(std::move(body)); });
  if (got.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the hand-over never answered";
    return std::nullopt;
  }
  return got.get();
}

struct Rest {
  std::string bytes;
  bool ended = false;  // the socket's end came (read gave 0 or failed)
};

// Reads up to `limit` bytes from the non-blocking `fd`, each wait 10 s at most.
Rest read_rest(int fd, std::uint64_t limit) {
  Rest rest;
  char buffer[1 << 16];
  while (rest.bytes.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) {
      ADD_FAILURE() << "no byte and no end within 10 s";
      return rest;
    }
    const auto n = ::read(fd, buffer, std::min<std::uint64_t>(sizeof buffer, limit - rest.bytes.size()));
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) continue;
      rest.ended = true;
      return rest;
    }
    rest.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return rest;
}

std::string numbered(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += fmt::format("{:08d}", i);
  text.resize(size);
  return text;
}

class HttpSocketBodyTaken : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

}  // namespace

TEST_F(HttpSocketBodyTaken, PlainBodiesOfADeclaredLengthComeWholeFromTheSocket) {
  // Taken at once after the head, the bytes before and the socket's make up the body exactly. A reader
  // that reads a chunk first lets the transfer go on: its rest then comes as chunks, whole too.
  const std::string body = numbered(3u << 20);
  server_.route("GET", "/fixed", [body](const TestRequest&, TestExchange& ex) { ex.respond(200, body); });
  HttpClientOptions o;
  o.stream_buffer_bytes = 4u << 20;
  o.batch_receives = true;
  o.hold_for_socket_body = true;
  auto client = HttpClient::build(o);
  ASSERT_TRUE(client);
  for (const bool chunk_first : {false, true}) {
    SCOPED_TRACE(chunk_first ? "a chunk read first" : "taken at once");
    auto stream = client->open_stream(HttpRequest::get(server_.url("/fixed")));
    ASSERT_TRUE(stream) << stream.error().full_text();
    std::string got;
    if (chunk_first) {
      auto c = stream->next_chunk();
      ASSERT_TRUE(c && *c);
      got += **c;
    }
    auto rest = take(*stream);
    ASSERT_EQ(rest.has_value(), !chunk_first);
    if (!rest) {
      for (auto c = stream->next_chunk(); c && *c; c = stream->next_chunk()) got += **c;
      EXPECT_TRUE(got == body);
      continue;
    }
    ASSERT_GE(rest->fd, 0);
    EXPECT_TRUE(::fcntl(rest->fd, F_GETFD) & FD_CLOEXEC);
    for (const std::string& piece : rest->before) got += piece;
    EXPECT_EQ(got.size() + rest->remaining, body.size());
    const Rest read = read_rest(rest->fd, rest->remaining);
    got += read.bytes;
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the socket's bytes are not the body's rest";
  }
}

TEST_F(HttpSocketBodyTaken, AHandOverAskedBeforeTheBodysFirstBytesGivesTheWholeBodyOnTheSocket) {
  // Asked as soon as the head is in, while the peer has sent no byte of the body yet: the socket is given
  // at once with nothing read before it, never refused for having been asked too early, and every byte of
  // the body then comes on it.
  const std::string body = numbered(1u << 20);
  server_.route("GET", "/late", [body](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, body.size());
    ex.pause(200ms);
    ex.write_raw(body.substr(0, 1000));
    ex.pause(50ms);
    ex.write_raw(body.substr(1000));
  });
  HttpClientOptions o;
  o.hold_for_socket_body = true;
  HttpClient client(o);
  auto stream = client.open_stream(HttpRequest::get(server_.url("/late")));
  ASSERT_TRUE(stream) << stream.error().full_text();
  auto rest = take(*stream);
  ASSERT_TRUE(rest) << "a hand-over asked before the first bytes was refused";
  EXPECT_TRUE(rest->before.empty()) << "the hand-over waited for the body's first bytes";
  EXPECT_EQ(rest->remaining, body.size());
  std::string got;
  for (const std::string& piece : rest->before) got += piece;
  got += read_rest(rest->fd, rest->remaining).bytes;
  EXPECT_TRUE(got == body) << "the bytes before and the socket's are not the body";
}

TEST_F(HttpSocketBodyTaken, OnlyAPlainBodyOfADeclaredLengthIsGiven) {
  server_.route("GET", "/chunked", [](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk(std::string(100000, 'c'));
    ex.chunk(std::string(100000, 'd'));
    ex.end_chunked();
  });
  server_.route("GET", "/small", [](const TestRequest&, TestExchange& ex) { ex.respond(200, "whole"); });
  HttpClientOptions o;
  o.hold_for_socket_body = true;
  HttpClient client(o);
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& c : {Case{"/chunked", std::string(100000, 'c') + std::string(100000, 'd')}, Case{"/small", "whole"}}) {
    SCOPED_TRACE(c.path);
    auto stream = client.open_stream(HttpRequest::get(server_.url(c.path)));
    ASSERT_TRUE(stream);
    std::string got;
    auto rest = take(*stream);
    if (rest) {
      // A body already whole when asked has nothing left on the socket: it is never handed over.
      ADD_FAILURE() << "a body without bytes to come on a socket was handed over";
      continue;
    }
    for (auto chunk = stream->next_chunk(); chunk && *chunk; chunk = stream->next_chunk()) got += **chunk;
    EXPECT_TRUE(got == c.body) << "the chunks did not go on after the refused hand-over";
  }
}

TEST_F(HttpSocketBodyTaken, TheTransfersEndEndsTheSocketsBytes) {
  // A cancel, or the idle deadline while the peer sends nothing, shuts the socket down: a reader of the
  // handed descriptor sees its end at once instead of waiting for the peer.
  server_.route("GET", "/stalls", [](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, 1u << 20);
    ex.write_raw(std::string(1000, 'x'));
    ex.pause(30s);
  });
  HttpClientOptions o;
  o.hold_for_socket_body = true;
  HttpClient client(o);
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancelled" : "idle deadline");
    auto request = HttpRequest::get(server_.url("/stalls"));
    if (!by_cancel) request.idle_timeout = 300ms;
    auto stream = client.open_stream(request);
    ASSERT_TRUE(stream);
    auto rest = take(*stream);
    ASSERT_TRUE(rest);
    std::size_t got = 0;
    for (const std::string& piece : rest->before) got += piece.size();
    if (by_cancel) {
      // The peer's bytes are on the socket before the cancel, which shuts it down: bytes that had not come
      // by then never will, and the check is of what the reader sees of those that came.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        int queued = 0;
        ASSERT_EQ(::ioctl(rest->fd, FIONREAD, &queued), 0);
        if (got + static_cast<std::size_t>(queued) >= 1000u) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the peer's 1000 bytes did not come within 10 s";
        (void)::poll(nullptr, 0, 1);
      }
      stream->cancel();
    }
    const auto started = std::chrono::steady_clock::now();
    const Rest read = read_rest(rest->fd, rest->remaining);
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(got + read.bytes.size(), 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the peer's stall was waited out";
  }
}
