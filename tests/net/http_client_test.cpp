#include "net/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "net/http_client_async.h"
#include "net/http_stream_handoff.h"
#include "net/http_status.h"
#include "support/http_test_server.h"
#include "support/socks5_test_server.h"
#include "support/test_home.h"
#include "support/test_tls.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

using namespace tarvo;
using tarvo::net::HttpClientOptions;
using tarvo::net::HttpErrorKind;
using tarvo::net::HttpHeaders;
using tarvo::net::HttpLayer;
using tarvo::net::HttpRequest;
using tarvo::net::HttpResponse;
using tarvo::net::HttpResponseHead;
using tarvo::net::HttpResult;
using tarvo::net::MultipartBody;
using tarvo::net::ProxyConfig;
using tarvo::net::status_text;
using namespace std::chrono_literals;
using tarvo::test::HttpTestServer;
using tarvo::test::TestExchange;
using tarvo::test::TestRequest;
using Client = tarvo::net::HttpClient;

namespace {

// The system mode with these settings in place of the environment's (which exempt loopback for the whole
// test program, so the machine's own proxy cannot steer a test).
HttpClientOptions with_system_proxy(platform::SystemProxySettings settings) {
  HttpClientOptions o;
  o.proxy = ProxyConfig::system_from(std::move(settings));
  return o;
}

nlohmann::json echo_of(const HttpResult<HttpResponse>& r) {
  EXPECT_TRUE(r) << r.error().full_text();
  if (!r) return {};
  return nlohmann::json::parse(r->body);
}

class HttpClient : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

}  // namespace

// ---------------------------------------------------------------- requests on the wire

TEST_F(HttpClient, MethodsAndBodiesReachTheServerAsBuilt) {
  server_.route("*", "/echo", HttpTestServer::echo());
  struct Case {
    const char* name;
    HttpRequest request;
    std::string method, content_type, body;
  };
  std::vector<Case> cases = {
      {"get", HttpRequest::get(server_.url("/echo?q=1")), "GET", "", ""},
      {"json post", HttpRequest::post(server_.url("/echo")).json(R"({"a":1})"), "POST", "application/json",
       R"({"a":1})"},
      {"form", HttpRequest::post(server_.url("/echo")).form({{"name", "a b&c"}, {"x", "é"}}), "POST",
       "application/x-www-form-urlencoded", "name=a+b%26c&x=%C3%A9"},
      {"raw put", HttpRequest::put(server_.url("/echo")).bytes("raw\0bytes", "application/octet-stream"),
       "PUT", "application/octet-stream", "raw"},
      {"patch json", HttpRequest::patch(server_.url("/echo")).json("[]"), "PATCH", "application/json", "[]"},
      {"delete", HttpRequest::del(server_.url("/echo")), "DELETE", "", ""},
      {"empty post", HttpRequest::post(server_.url("/echo")), "POST", "", ""},
      {"untyped bytes", HttpRequest::post(server_.url("/echo")).bytes("x", ""), "POST", "", "x"},
  };
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = echo_of(client.send(c.request));
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["headers"].value("content-type", ""), c.content_type);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_FALSE(echo["headers"].contains("expect"));
  }
  // HEAD: the answer's declared length, no body read.
  auto head = client.send(HttpRequest::head(server_.url("/echo")));
  ASSERT_TRUE(head) << head.error().full_text();
  EXPECT_EQ(head->status(), 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpClient, MultipartCarriesOneFileWithNameAndTypeAndTextFields) {
  server_.route("POST", "/upload", HttpTestServer::echo());
  std::string file_bytes = "PNG\x01\x02 data";
  auto r = Client().send(HttpRequest::post(server_.url("/upload"))
                             .multipart(MultipartBody()
                                            .text("purpose", "avatar")
                                            .file("file", "me.png", "image/png", file_bytes)
                                            .text("note", "second")));
  auto echo = echo_of(r);
  auto parts = test::parse_multipart(echo["body"].get<std::string>(),
                                     echo["headers"]["content-type"].get<std::string>());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "purpose");
  EXPECT_EQ(parts[0].value, "avatar");
  EXPECT_FALSE(parts[0].file_name);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].file_name, "me.png");
  EXPECT_EQ(parts[1].content_type, "image/png");
  EXPECT_EQ(parts[1].value, file_bytes);
  EXPECT_EQ(parts[2].value, "second");
}

TEST_F(HttpClient, FileBodyIsStreamedWithItsLengthAndReportsEachChunk) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  const tarvo::testing::TempDir dir;  // removed also when an assertion below ends the test early
  const auto path = dir.path() / "upload.bin";
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string received_length, received_body;
  server_.route("PUT", "/blob", [&](const TestRequest& r, TestExchange& ex) {
    received_length = r.header("Content-Length");
    received_body = r.body;
    ex.respond(201, "stored");
  });
  std::vector<std::uint64_t> progress;
  std::uint64_t reported_total = 0;
  auto r = Client().send(
      HttpRequest::put(server_.url("/blob"))
          .file(path, data.size(), "application/zip", [&](std::uint64_t done, std::uint64_t total) {
            progress.push_back(done);
            reported_total = total;
          }));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(received_length, std::to_string(data.size()));
  EXPECT_TRUE(received_body == data);
  ASSERT_GT(progress.size(), 1u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), data.size());
  EXPECT_EQ(reported_total, data.size());

  // A file shorter than its declared length is a send failure, not a silently short body.
  auto short_r = Client().send(HttpRequest::put(server_.url("/blob")).file(path, data.size() + 100));
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error().kind(), HttpErrorKind::send);
  // A missing file fails before anything is sent.
  auto missing = Client().send(HttpRequest::put(server_.url("/blob")).file(path.string() + ".none", 10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HttpErrorKind::builder);
}

// ---------------------------------------------------------------- answers

TEST_F(HttpClient, StatusTextsUseTheStandardReasonPhrases) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {206, "206 Partial Content"},
               {404, "404 Not Found"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {418, "418 I'm a teapot"},
               {203, "203 Non Authoritative Information"},
               {599, "599 <unknown status code>"},
               {299, "299 <unknown status code>"}};
  for (auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

TEST_F(HttpClient, StatusHeadersAndErrorForStatus) {
  server_.route("GET", "/odd", [](const TestRequest&, TestExchange& ex) {
    ex.respond(599, "odd", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Span-Id", "77"}});
  });
  server_.route("GET", "/missing", HttpTestServer::text(404, "nope"));
  Client client;
  auto odd = client.send(HttpRequest::get(server_.url("/odd")));
  ASSERT_TRUE(odd) << odd.error().full_text();
  EXPECT_EQ(odd->status_text(), "599 <unknown status code>");
  EXPECT_EQ(odd->headers().get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(odd->headers().get("x-span-id"), "77");
  EXPECT_EQ(odd->error_for_status().error().message(),
            "HTTP status server error (599 <unknown status code>)");

  auto missing = client.send(HttpRequest::get(server_.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_text(), "404 Not Found");
  auto err = missing->error_for_status();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(err.error().status(), 404);
}

TEST_F(HttpClient, TextIsDecodedFromTheContentTypeCharset) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {"utf-8 default", "text/plain", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"gbk quoted", "text/html; charset=\"gbk\"", "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"invalid utf-8 becomes U+FFFD", "application/json",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"unknown charset reads as utf-8", "text/plain; charset=x-nonsense", "ok\xc3\xa9", "ok\xc3\xa9"},
  };
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/t", [c](const TestRequest&, TestExchange& ex) {
      ex.respond(200, c.bytes, {{"Content-Type", c.content_type}});
    });
    auto r = client.send(HttpRequest::get(server_.url("/t")));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->body, c.bytes);
    EXPECT_EQ(r->text(), c.text);
  }
}

TEST_F(HttpClient, RangeRequestGetsPartialContent) {
  const std::string whole = "0123456789abcdef";
  server_.route("GET", "/file", [whole](const TestRequest& r, TestExchange& ex) {
    auto range = r.header("Range");
    if (range == "bytes=4-7") {
      ex.respond(206, whole.substr(4, 4), {{"Content-Range", "bytes 4-7/16"}});
    } else if (range == "bytes=10-") {
      ex.respond(206, whole.substr(10), {{"Content-Range", "bytes 10-15/16"}});
    } else {
      ex.respond(200, whole);
    }
  });
  Client client;
  auto mid = client.send(HttpRequest::get(server_.url("/file")).range(4, 7));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->status_text(), "206 Partial Content");
  EXPECT_EQ(mid->body, "4567");
  auto tail = client.send(HttpRequest::get(server_.url("/file")).range(10));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, "abcdef");
  EXPECT_EQ(tail->headers().get("content-range"), "bytes 10-15/16");
}

TEST_F(HttpClient, RedirectsFollowedOrHandedBack) {
  server_.route("GET", "/old", HttpTestServer::redirect("/new"));
  server_.route("GET", "/new", HttpTestServer::text(200, "arrived"));
  server_.route("GET", "/loop", HttpTestServer::redirect("/loop"));
  auto followed = Client().send(HttpRequest::get(server_.url("/old")));
  ASSERT_TRUE(followed) << followed.error().full_text();
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->head.url, server_.url("/new"));

  HttpClientOptions off;
  off.follow_redirects = false;
  auto kept = Client(off).send(HttpRequest::get(server_.url("/old")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->headers().get("location"), "/new");

  HttpClientOptions few;
  few.max_redirects = 3;
  auto start = server_.requests().size();
  auto loop = Client(few).send(HttpRequest::get(server_.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), HttpErrorKind::redirect);
  EXPECT_EQ(loop.error().full_text(), "error following redirect: too many redirects");
  EXPECT_EQ(server_.requests().size() - start, 4u);  // the first request and three redirects
}

// ---------------------------------------------------------------- streaming

TEST_F(HttpClient, StreamHandsOutChunksAsTheyArrive) {
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  server_.route("GET", "/sse", [&](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    ex.chunk("data: one\n\n");
    // The second chunk waits until the client has the first: chunks are not held back.
    if (first_seen_future.wait_for(30s) != std::future_status::ready) return ex.reset();
    ex.chunk("data: two\n\n");
    ex.end_chunked();
  });
  auto stream = Client().open_stream(HttpRequest::get(server_.url("/sse")));
  ASSERT_TRUE(stream) << stream.error().full_text();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->head().headers.get("content-type"), "text/event-stream");
  auto one = stream->next_chunk();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "data: one\n\n");
  first_seen.set_value();
  auto rest = stream->read_all();
  ASSERT_TRUE(rest) << rest.error().full_text();
  EXPECT_EQ(*rest, "data: two\n\n");
  auto end = stream->next_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(HttpClient, SlowReaderGetsEveryByteInOrder) {
  // More than the stream buffer, read slowly: the transfer pauses and resumes without losing bytes.
  std::string body;
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += fmt::format("{:08d}", i);
  server_.route("GET", "/big", [body](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024)
      ex.chunk(std::string_view(body).substr(at, 64 * 1024));
    ex.end_chunked();
  });
  // Both with each receive its own chunk and with waiting bytes joined into the last chunk.
  for (const bool join : {false, true}) {
    SCOPED_TRACE(join ? "joined chunks" : "one chunk per receive");
    HttpClientOptions o;
    o.stream_buffer_bytes = 256 * 1024;
    o.idle_timeout = 500ms;  // pauses caused by the reader never count as a stalled peer
    o.join_waiting_chunks = join;
    auto stream = Client(o).open_stream(HttpRequest::get(server_.url("/big")));
    ASSERT_TRUE(stream);
    std::string got;
    for (int n = 0;; ++n) {
      auto c = stream->next_chunk();
      ASSERT_TRUE(c) << c.error().full_text();
      if (!*c) break;
      EXPECT_LE((*c)->size(), std::size_t{1} << 20);
      got += **c;
      // A slow reader on purpose: its pauses must not count as a stalled peer.
      if (n % 50 == 0) std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
  }
}

TEST_F(HttpClient, GivenBackBuffersCarryTheNextBytes) {
  // The second half is sent only once the reader has given the first half's buffers back, so the bulk
  // receives of the second half find them waiting: the same memory, holding only the new bytes.
  const std::string first(256 * 1024, 'a');
  std::string second;
  for (int i = 0; second.size() < 512 * 1024; ++i) second += fmt::format("{:08d}", i);
  std::promise<void> given;
  auto given_future = given.get_future().share();
  // The handler holds copies of what it sends: the client may have every byte, and the test may end,
  // while the handler's last send is still returning.
  server_.route("GET", "/bulk", [first, second, given_future](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_fixed(200, first.size() + second.size())) return;
    if (!ex.write_raw(first)) return;
    if (given_future.wait_for(30s) != std::future_status::ready) return ex.reset();
    (void)ex.write_raw(second);
  });
  auto stream = Client().open_stream(HttpRequest::get(server_.url("/bulk")));
  ASSERT_TRUE(stream) << stream.error().full_text();
  std::string got;
  std::set<const char*> returned;
  bool reused = false;
  while (true) {
    auto c = stream->next_chunk();
    ASSERT_TRUE(c) << c.error().full_text();
    if (!*c) break;
    std::string chunk = std::move(**c);
    if (got.size() >= first.size() && returned.count(chunk.data())) reused = true;
    got += chunk;
    if (got.size() <= first.size()) returned.insert(chunk.data());
    stream->give_back(std::move(chunk));
    if (got.size() == first.size()) given.set_value();
  }
  EXPECT_TRUE(got == first + second) << got.size();
  EXPECT_TRUE(reused);
}

TEST_F(HttpClient, BuffersOfAFinishedTransferCarryOnlyTheNextTransfersBytes) {
  // Bulk buffers outlive their transfer: those given back are kept, and the next download fills the same
  // memory with nothing of the first one's bytes left in it.
  std::string first(3u << 20, 'a');
  std::string second;
  for (int i = 0; second.size() < (3u << 20); ++i) second += fmt::format("{:08d}", i);
  server_.route("GET", "/first", [first](const TestRequest&, TestExchange& ex) { ex.respond(200, first); });
  server_.route("GET", "/second", [second](const TestRequest&, TestExchange& ex) { ex.respond(200, second); });
  HttpClientOptions o;
  o.stream_buffer_bytes = 4u << 20;
  auto client = tarvo::net::HttpClient::build(o);
  ASSERT_TRUE(client);
  auto read = [&](const std::string& path, std::set<const char*>& buffers) {
    auto stream = client->open_stream(HttpRequest::get(server_.url(path)));
    EXPECT_TRUE(stream) << stream.error().full_text();
    std::string got;
    while (stream) {
      auto c = stream->next_chunk();
      EXPECT_TRUE(c) << c.error().full_text();
      if (!c || !*c) break;
      std::string chunk = std::move(**c);
      got += chunk;
      buffers.insert(chunk.data());
      stream->give_back(std::move(chunk));
    }
    return got;
  };
  std::set<const char*> first_buffers, second_buffers;
  EXPECT_TRUE(read("/first", first_buffers) == first);
  auto kept = tarvo::net::detail::take_kept_buffer(tarvo::net::detail::kStreamPieceLimit);
  ASSERT_TRUE(kept) << "no buffer was kept once the transfer ended";
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(first_buffers.count(kept->data()));
  tarvo::net::detail::keep_between_transfers(std::move(*kept));
  EXPECT_TRUE(read("/second", second_buffers) == second);
  EXPECT_TRUE(std::any_of(second_buffers.begin(), second_buffers.end(),
                          [&](const char* b) { return first_buffers.count(b) > 0; }));
}

// The peers below stall far longer than any test: a stall that ended before the client returned means the
// client waited it out. Counted through a shared counter, since a handler may outlive the test's body.
std::shared_ptr<std::atomic<int>> stall_counter() { return std::make_shared<std::atomic<int>>(0); }

TEST_F(HttpClient, CancellingAStreamInFlightEndsTheWaitPromptly) {
  auto stalls_ended = stall_counter();
  server_.route("GET", "/stall", [stalls_ended](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("first");
    ex.pause(30s);
    ++*stalls_ended;
  });
  CancelToken token;
  auto stream = Client().open_stream(HttpRequest::get(server_.url("/stall")).with_cancel(token));
  ASSERT_TRUE(stream) << stream.error().full_text();
  auto first = stream->next_chunk();
  ASSERT_TRUE(first && *first);
  // A cancel landing before the wait begins is seen at its start, one during it ends it: both give
  // "cancelled" while the peer still stalls.
  std::thread canceller([&] { token.cancel(); });
  auto next = stream->next_chunk();
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is_cancelled());
  EXPECT_EQ(stalls_ended->load(), 0) << "the wait lasted until the peer's stall ended";
}

TEST_F(HttpClient, CancellingBeforeTheHeadAndBeforeSending) {
  auto stalls_ended = stall_counter();
  server_.route("GET", "/slow", [stalls_ended](const TestRequest&, TestExchange& ex) {
    ex.pause(30s);
    ++*stalls_ended;
    ex.respond(200, "late");
  });
  CancelToken token;
  bool request_seen = false;
  std::thread canceller([&] {
    // Once the request is at the server, the client waits for the head.
    request_seen =
        server_.wait_for_requests([](const auto& requests) { return !requests.empty(); }, test::kWaitLimit);
    token.cancel();
  });
  auto r = Client().send(HttpRequest::get(server_.url("/slow")).with_cancel(token));
  canceller.join();
  ASSERT_TRUE(request_seen) << "the request never reached the server";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::cancelled);
  EXPECT_EQ(stalls_ended->load(), 0) << "the wait lasted until the peer's stall ended";

  auto again = Client().send(HttpRequest::get(server_.url("/slow")).with_cancel(token));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_cancelled());
}

TEST_F(HttpClient, DeadlinesEndStalledExchanges) {
  auto stalls_ended = stall_counter();
  server_.route("GET", "/slow-head", [stalls_ended](const TestRequest&, TestExchange& ex) {
    if (ex.pause(30s)) ex.respond(200, "late");
    ++*stalls_ended;
  });
  server_.route("GET", "/stalled-chunk", [stalls_ended](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("some");
    ex.pause(30s);
    ++*stalls_ended;
  });
  struct Case {
    const char* name;
    HttpRequest request;
    bool is_request, is_body;
    std::string text;
  };
  auto slow_head = HttpRequest::get(server_.url("/slow-head"));
  slow_head.head_timeout = 200ms;
  auto stalled = HttpRequest::get(server_.url("/stalled-chunk"));
  stalled.idle_timeout = 200ms;
  auto total = HttpRequest::get(server_.url("/stalled-chunk")).with_timeout(300ms);
  std::vector<Case> cases = {
      {"head deadline", slow_head, true, false, "error sending request: operation timed out"},
      {"idle deadline", stalled, false, true, "request or response body error: operation timed out"},
      {"whole-request timeout", total, false, true, "request or response body error: operation timed out"},
  };
  Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout());
    EXPECT_EQ(r.error().is_request(), c.is_request);
    EXPECT_EQ(r.error().is_body(), c.is_body);
    EXPECT_EQ(r.error().full_text(), c.text);
    EXPECT_EQ(stalls_ended->load(), 0) << "the deadline waited for the peer's stall to end";
  }
  // The idle deadline applies chunk by chunk to a stream as well.
  auto stream_req = HttpRequest::get(server_.url("/stalled-chunk"));
  stream_req.idle_timeout = 200ms;
  auto stream = client.open_stream(stream_req);
  ASSERT_TRUE(stream);
  auto first = stream->next_chunk();
  ASSERT_TRUE(first && *first);
  auto second = stream->next_chunk();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_timeout());
}

TEST_F(HttpClient, PeerResetMidBodyIsAReadError) {
  server_.route("GET", "/reset", [](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, 100000);
    ex.write_raw(std::string(1000, 'x'));
    ex.pause(50ms);
    ex.reset();
  });
  server_.route("GET", "/short", [](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, 100000);
    ex.write_raw(std::string(1000, 'x'));
    ex.close();
  });
  Client client;
  for (const char* path : {"/reset", "/short"}) {
    SCOPED_TRACE(path);
    auto r = client.send(HttpRequest::get(server_.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpErrorKind::read);
    EXPECT_TRUE(r.error().is_body());
    EXPECT_EQ(r.error().message(), "request or response body error");
  }
  // A stream hands out what arrived, then the error.
  auto stream = client.open_stream(HttpRequest::get(server_.url("/reset")));
  ASSERT_TRUE(stream);
  std::size_t got = 0;
  HttpResult<std::optional<std::string>> c;
  while ((c = stream->next_chunk()) && *c) got += (*c)->size();
  EXPECT_EQ(got, 1000u);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), HttpErrorKind::read);
}

TEST_F(HttpClient, BodiesOverTheLimitFailAsTooLarge) {
  server_.route("GET", "/declared-2gb", [](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, 2ull << 30);
    for (int i = 0; i < 100 && ex.write_raw(std::string(64 * 1024, 'z')); ++i) {
    }
  });
  server_.route("GET", "/chunked-big", [](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    for (int i = 0; i < 100 && ex.chunk(std::string(64 * 1024, 'z')); ++i) {
    }
    ex.end_chunked();
  });
  HttpClientOptions o;
  o.max_body_bytes = 1 << 20;
  Client client(o);
  for (const char* path : {"/declared-2gb", "/chunked-big"}) {
    SCOPED_TRACE(path);
    // The declared body never completes and the chunked one would succeed: too_large shows the limit
    // stopped the read (no wall-clock bound needed).
    auto r = client.send(HttpRequest::get(server_.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpErrorKind::too_large);
  }
  // A stream with a limit fails at the head when the declared length is beyond it.
  auto req = HttpRequest::get(server_.url("/declared-2gb"));
  req.max_body_bytes = 1 << 20;
  auto stream = client.open_stream(req);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), HttpErrorKind::too_large);
}

TEST_F(HttpClient, ErrorTextsNeverContainTheUrl) {
  const std::string secret = "tok_5ecret_in_path";
  server_.route("GET", "/loop/*", [](const TestRequest& r, TestExchange& ex) {
    ex.respond(302, "", {{"Location", r.target}});
  });
  server_.route("GET", "/reset/*", [](const TestRequest&, TestExchange& ex) {
    ex.begin_fixed(200, 10000);
    ex.write_raw("partial");
    ex.reset();
  });
  server_.route("GET", "/stall/*", [](const TestRequest&, TestExchange& ex) { ex.pause(30s); });
  test::ReservedPort closed;  // bound, never listening: refuses connections
  const auto closed_port = closed.port();
  std::vector<std::string> urls = {
      server_.url("/loop/" + secret),    server_.url("/reset/" + secret),
      server_.url("/stall/" + secret),   fmt::format("http://127.0.0.1:{}/{}", closed_port, secret),
      "http://" + secret + ".invalid/x", "notascheme://" + secret};
  HttpClientOptions o;
  o.max_redirects = 2;
  o.head_timeout = 200ms;
  Client client(o);
  for (auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = client.send(HttpRequest::get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text().find(secret), std::string::npos) << r.error().full_text();
    EXPECT_EQ(r.error().url(), url);  // kept apart from the text
  }
}

TEST_F(HttpClient, ConnectFailuresAreToldApart) {
  test::ReservedPort closed;  // bound, never listening: refuses connections
  const auto closed_port = closed.port();
  auto r = Client().send(HttpRequest::get(fmt::format("http://127.0.0.1:{}/", closed_port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::connect);
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_TRUE(r.error().is_request());
  EXPECT_EQ(r.error().message(), "error sending request");
  // Retry rules look for these words in the text.
  std::string lower = r.error().full_text();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("connection refused"), std::string::npos) << lower;

  auto bad = Client().send(HttpRequest::get("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HttpErrorKind::builder);

  HttpClientOptions bad_proxy;
  bad_proxy.proxy = ProxyConfig::explicit_url("127.0.0.1:3128");
  auto built = Client::build(bad_proxy);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), HttpErrorKind::builder);
}

// ---------------------------------------------------------------- client settings

TEST_F(HttpClient, ConnectionsAreKeptAliveUnlessReuseIsOff) {
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(HttpRequest::get(server_.url("/k"))));
  EXPECT_EQ(server_.connections_accepted(), 1u);

  HttpClientOptions fresh;
  fresh.reuse_connections = false;
  Client once(fresh);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(once.send(HttpRequest::get(server_.url("/k"))));
  EXPECT_EQ(server_.connections_accepted(), 3u);
}

namespace {
struct TraceLayer : HttpLayer {
  std::string trace_id;
  std::mutex mutex;
  std::vector<std::string> seen;
  void on_request(HttpRequest& r) override { r.header("x-trace-id", trace_id); }
  void on_response(const HttpResponseHead& head) override {
    std::lock_guard lock(mutex);
    seen.push_back(head.headers.get("x-span-id").value_or("-"));
  }
};
}  // namespace

TEST_F(HttpClient, LayersAddHeadersAndSeeEveryAnswerHead) {
  server_.route("GET", "/echo", HttpTestServer::echo());
  server_.route("GET", "/fail", [](const TestRequest&, TestExchange& ex) {
    ex.respond(503, "busy", {{"x-span-id", "12345"}});
  });
  HttpClientOptions o;
  o.user_agent = "tarvo-test/1.0";
  Client plain(o);
  auto layer = std::make_shared<TraceLayer>();
  layer->trace_id = "trace-abc";
  auto traced = plain.with_layer(layer);

  auto echo = echo_of(traced.send(HttpRequest::get(server_.url("/echo")).header("X-Trace-Id", "stale")));
  EXPECT_EQ(echo["headers"]["x-trace-id"], "trace-abc");  // replaced, not doubled
  EXPECT_EQ(echo["headers"]["user-agent"], "tarvo-test/1.0");
  auto failed = traced.send(HttpRequest::get(server_.url("/fail")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(layer->seen, (std::vector<std::string>{"-", "12345"}));

  // The unwrapped client is unchanged and shares the connection.
  auto bare = echo_of(plain.send(HttpRequest::get(server_.url("/echo"))));
  EXPECT_FALSE(bare["headers"].contains("x-trace-id"));
  EXPECT_EQ(server_.connections_accepted(), 1u);
  // A transport error passes the hook by.
  test::ReservedPort refusing;
  auto closed = traced.send(HttpRequest::get(fmt::format("http://127.0.0.1:{}/", refusing.port())));
  ASSERT_FALSE(closed);
  EXPECT_EQ(layer->seen.size(), 2u);
}

TEST_F(HttpClient, SensitiveHeaderValuesNeverReachLogText) {
  HttpHeaders h{{"Authorization", "Bearer sk-live-1"},
                {"Cookie", "sid=2"},
                {"X-Api-Key", "k3"},
                {"x-session-token", "t4"},
                {"Content-Type", "application/json"}};
  auto text = h.to_log_text();
  for (const char* secret : {"sk-live-1", "sid=2", "k3", "t4"})
    EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_NE(text.find("Content-Type: application/json"), std::string::npos);
}

// ---------------------------------------------------------------- proxies

TEST_F(HttpClient, ExplicitProxyTunnelsWithConnect) {
  server_.route("GET", "/via", HttpTestServer::echo());
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  HttpClientOptions o;
  o.proxy = ProxyConfig::explicit_url(proxy.url());
  o.proxy_tunnel_always = true;
  auto echo = echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  EXPECT_EQ(echo["target"], "/via");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();

  // Without the tunnel the proxy forwards the request itself and says so.
  o.proxy_tunnel_always = false;
  auto forwarded = echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  EXPECT_NE(forwarded["headers"].value("via", "").find("tinyproxy"), std::string::npos) << forwarded.dump();
}

TEST_F(HttpClient, SystemProxyComesFromTheSystemSettings) {
  server_.route("GET", "/via", HttpTestServer::echo());
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  HttpClientOptions o = with_system_proxy({.http_proxy = proxy.url()});
  o.proxy_tunnel_always = true;
  auto echo = echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  EXPECT_EQ(echo["target"], "/via");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);

  // Forwarded (not tunnelled) requests carry the proxy's Via header; no_proxy exempts the server.
  o.proxy_tunnel_always = false;
  auto forwarded = echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  EXPECT_TRUE(forwarded["headers"].contains("via"));
  o.proxy.system_settings->no_proxy = "localhost,127.0.0.1";
  auto direct = echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  EXPECT_FALSE(direct["headers"].contains("via"));
}

TEST_F(HttpClient, NoProxyModeIgnoresTheSystemSettings) {
  server_.route("GET", "/via", HttpTestServer::echo());
  test::ReservedPort refusing;
  auto dead = fmt::format("http://127.0.0.1:{}", refusing.port());
  HttpClientOptions o;
  o.proxy = ProxyConfig::none();
  echo_of(Client(o).send(HttpRequest::get(server_.url("/via"))));
  // The system mode does use the (dead) proxy.
  auto via_dead =
      Client(with_system_proxy({.http_proxy = dead, .all_proxy = dead})).send(HttpRequest::get(server_.url("/via")));
  ASSERT_FALSE(via_dead);
  EXPECT_EQ(via_dead.error().kind(), HttpErrorKind::connect);
}

TEST_F(HttpClient, RefusedTunnelIsAConnectError) {
  server_.route("GET", "/via", HttpTestServer::echo());
  test::TinyProxy proxy({.connect_ports = {443}});
  ASSERT_TRUE(proxy.running());
  HttpClientOptions o;
  o.proxy = ProxyConfig::explicit_url(proxy.url());
  o.proxy_tunnel_always = true;
  auto r = Client(o).send(HttpRequest::get(server_.url("/via")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::connect);
  EXPECT_NE(r.error().full_text().find("unsuccessful tunnel (403 Forbidden)"), std::string::npos)
      << r.error().full_text();
}

TEST_F(HttpClient, ExplicitSocks5ProxyCarriesEveryScheme) {
  server_.route("GET", "/via", HttpTestServer::echo());
  struct Case {
    const char* name;
    std::string scheme;
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string url_host;
    std::string target;  // what the proxy was asked to reach
  };
  auto port = std::to_string(server_.port());
  std::vector<Case> cases = {
      {"local resolution", "socks5", std::nullopt, "localhost", "127.0.0.1:" + port},
      {"proxy resolution", "socks5h", std::nullopt, "localhost", "localhost:" + port},
      {"with credentials", "socks5", std::pair<std::string, std::string>{"u", "p@ss"}, "127.0.0.1",
       "127.0.0.1:" + port},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Socks5TestServer socks({.credentials = c.credentials});
    auto proxy_url = socks.url(c.scheme);
    if (c.credentials) proxy_url = fmt::format("{}://u:p%40ss@127.0.0.1:{}", c.scheme, socks.port());
    HttpClientOptions o;
    o.proxy = ProxyConfig::explicit_url(proxy_url);
    auto echo = echo_of(Client(o).send(HttpRequest::get(fmt::format("http://{}:{}/via", c.url_host, port))));
    EXPECT_EQ(echo["target"], "/via");
    EXPECT_EQ(socks.targets(), std::vector<std::string>{c.target});
  }
  // Wrong credentials: the proxy refuses, a connect error.
  test::Socks5TestServer strict({.credentials = std::pair<std::string, std::string>{"u", "right"}});
  HttpClientOptions o;
  o.proxy = ProxyConfig::explicit_url(fmt::format("socks5://u:wrong@127.0.0.1:{}", strict.port()));
  auto r = Client(o).send(HttpRequest::get(server_.url("/via")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpErrorKind::connect);
  EXPECT_EQ(r.error().full_text().find("wrong"), std::string::npos) << r.error().full_text();
}

// ---------------------------------------------------------------- coroutines

namespace {
namespace asio = boost::asio;

// Runs `make()` on an io_context of its own and returns its result.
template <class F>
auto run_coroutine(F make) {
  asio::io_context io;
  auto future = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return future.get();
}
}  // namespace

TEST_F(HttpClient, CoroutinesResumeOnTheirOwnExecutor) {
  server_.route("GET", "/a", HttpTestServer::text(200, "alpha"));
  server_.route("GET", "/s", [](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("one");
    ex.pause(20ms);
    ex.chunk("two");
    ex.end_chunked();
  });
  Client client;
  auto result = run_coroutine([&]() -> asio::awaitable<std::string> {
    auto me = std::this_thread::get_id();
    auto r = co_await tarvo::net::async_send(client, HttpRequest::get(server_.url("/a")));
    EXPECT_EQ(std::this_thread::get_id(), me);
    if (!r) co_return r.error().full_text();
    std::string out = r->body;
    auto s = co_await tarvo::net::async_open_stream(client, HttpRequest::get(server_.url("/s")));
    if (!s) co_return s.error().full_text();
    for (;;) {
      auto c = co_await tarvo::net::async_next_chunk(*s);
      EXPECT_EQ(std::this_thread::get_id(), me);
      if (!c) co_return c.error().full_text();
      if (!*c) break;
      out += "|" + **c;
    }
    co_return out;
  });
  // Chunk boundaries are the network's; the bytes and their order are not.
  std::string joined;
  for (char ch : result)
    if (ch != '|') joined += ch;
  EXPECT_EQ(joined.substr(0, 5), "alpha");
  EXPECT_EQ(joined.substr(5), "onetwo");
}

TEST_F(HttpClient, CoroutineCancellationAbortsTheExchange) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stalls_ended = stall_counter();
  server_.route("GET", "/stall", [stalls_ended](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("first");
    ex.pause(30s);
    ++*stalls_ended;
  });
  server_.route("GET", "/slow", [stalls_ended](const TestRequest&, TestExchange& ex) {
    if (ex.pause(30s)) ex.respond(200, "late");
    ++*stalls_ended;
  });
  Client client;
  run_coroutine([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // The losing side of || is cancelled: a pending send and a pending chunk wait both end.
    asio::steady_timer t1(ex, 150ms);
    auto first = co_await (tarvo::net::async_send(client, HttpRequest::get(server_.url("/slow"))) ||
                           t1.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    auto s = co_await tarvo::net::async_open_stream(client, HttpRequest::get(server_.url("/stall")));
    EXPECT_TRUE(s);
    if (!s) co_return 0;
    auto c = co_await tarvo::net::async_next_chunk(*s);
    EXPECT_TRUE(c && *c);
    asio::steady_timer t2(ex, 150ms);
    auto second = co_await (tarvo::net::async_next_chunk(*s) || t2.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 1u);
    co_return 0;
  });
  // Each || waits for its cancelled loser: had a loser run on, the peer's stall would have ended first.
  EXPECT_EQ(stalls_ended->load(), 0) << "a cancelled exchange ran until the peer's stall ended";
}

// ---------------------------------------------------------------- TLS

TEST_F(HttpClient, TlsTrustsTheSystemStorePlusSslCertFile) {
  // SSL_CERT_FILE names the test CA for the whole test program (set before any thread).
  tarvo::testing::TempDir dir;
  {
    // A CA in neither the system store nor SSL_CERT_FILE: the handshake fails, as a connect error.
    auto untrusted = test::make_untrusted_test_certificates(dir.path() / "untrusted");
    ASSERT_TRUE(untrusted.ok) << "openssl could not make test certificates";
    test::OpensslServer tls(untrusted);
    ASSERT_TRUE(tls.running());
    auto r = Client().send(HttpRequest::get(tls.url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpErrorKind::connect);
    EXPECT_NE(r.error().full_text().find("tls handshake error"), std::string::npos) << r.error().full_text();
  }
  auto certs = test::make_test_certificates(dir.path() / "trusted");
  ASSERT_TRUE(certs.ok);
  test::OpensslServer tls(certs);
  ASSERT_TRUE(tls.running());
  auto r = Client().send(HttpRequest::get(tls.url()));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status(), 200);
  // Through a CONNECT tunnel of the system proxy, as https always goes through one.
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  auto tunnelled = Client(with_system_proxy({.https_proxy = proxy.url()})).send(HttpRequest::get(tls.url("localhost")));
  ASSERT_TRUE(tunnelled) << tunnelled.error().full_text();
  EXPECT_EQ(tunnelled->status(), 200);
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

// ---------------------------------------------------------------- lifetime and concurrency

namespace {
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
}  // namespace

TEST_F(HttpClient, ManyThreadsShareOneClient) {
  server_.route("POST", "/echo", HttpTestServer::echo());
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto body = fmt::format("{}-{}", t, i);
        auto r = client.send(HttpRequest::post(server_.url("/echo")).bytes(body, "text/plain"));
        if (r && nlohmann::json::parse(r->body)["body"] == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(HttpClient, DroppingTheClientEndsItsTransfersAndLeavesNoDescriptor) {
  auto stalls_ended = stall_counter();
  server_.route("GET", "/stall", [stalls_ended](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("x");
    ex.pause(30s);
    ++*stalls_ended;
  });
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  // The process's transfer engine (its wake-up pipe) and its idle connection to this server are shared by
  // every client and stay: counted in `before`. What a dropped client must not leave is its own.
  ASSERT_TRUE(Client().send(HttpRequest::get(server_.url("/k"))));
  auto before = open_descriptors();
  {
    std::optional<Client> client(std::in_place);
    ASSERT_TRUE(client->send(HttpRequest::get(server_.url("/k"))));
    auto stream = client->open_stream(HttpRequest::get(server_.url("/stall")));
    ASSERT_TRUE(stream);
    // A pending asynchronous send learns that the client went away.
    std::promise<HttpResult<HttpResponse>> pending;
    client->send_async(HttpRequest::get(server_.url("/stall")),
                       [&](HttpResult<HttpResponse> r) { pending.set_value(std::move(r)); });
    auto fut = pending.get_future();
    client.reset();  // the stream still holds the transfer thread
    stream->cancel();
    auto next = stream->next_chunk();
    while (next && *next) next = stream->next_chunk();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is_cancelled());
    stream = tl::unexpected(tarvo::net::HttpError::cancelled());  // drops the last owner
    ASSERT_EQ(fut.wait_for(test::kWaitLimit), std::future_status::ready) << "the pending send never ended";
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
  }
  EXPECT_EQ(stalls_ended->load(), 0) << "the transfers ran until the peer's stall ended";
  // The client's stalled connections are gone (the server, in this process too, closes its side of them
  // when it stops; it also closes its listening socket, counted in `before`).
  server_.stop();
  EXPECT_LE(open_descriptors(), before - 1);
}

// ---------------------------------------------------------------- a body's last byte held back

namespace {

// A listening loopback socket that takes one connection and reads what arrives on it, so that a test sees
// the bytes of a request as the peer has them (a test server acts on whole requests only).
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() {
    if (peer_ >= 0) ::close(peer_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Reads until `enough` says the bytes so far suffice, or nothing more came within `limit` of waiting.
  template <class Enough>
  bool read_until(Enough enough, std::chrono::milliseconds limit) {
    if (peer_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      peer_ = ::accept(fd_, nullptr, nullptr);
      if (peer_ < 0) return false;
    }
    while (!enough(received)) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buf[65536];
      auto n = ::recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void answer(const std::string& bytes) { (void)::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string received;

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

// A request whose body's last byte waits for its gate: the peer holds every other byte and cannot act on
// the request until the gate lets it go; then the request completes as any other. Also a gate that opens at
// once, and bodies of one byte and of many reads.
TEST_F(HttpClient, LastByteOfABodyWaitsForItsGate) {
  struct Case {
    const char* name;
    std::size_t size;
    bool opens_at_once;
  };
  const std::vector<Case> cases = {
      {"one byte", 1, false},
      {"a short body", 17, false},
      {"a body of many reads", 300000, false},
      {"a gate that opens at once", 4096, true},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'b');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    RawListener peer;
    std::promise<std::function<void()>> gate_called;
    auto request = HttpRequest::post(peer.url("/held")).json(body);
    std::atomic<int> calls{0};
    request.before_last_byte = [&, c](std::function<void()> go) {
      ++calls;
      if (c.opens_at_once) {
        go();
        return;
      }
      gate_called.set_value(std::move(go));
    };
    auto sent = std::async(std::launch::async, [&] { return client.send(request); });
    auto head_end = [](const std::string& r) { return r.find("\r\n\r\n"); };
    auto body_bytes = [&](const std::string& r) {
      auto end = head_end(r);
      return end == std::string::npos ? std::size_t{0} : r.size() - end - 4;
    };
    if (!c.opens_at_once) {
      ASSERT_TRUE(peer.read_until([&](const std::string& r) { return head_end(r) != std::string::npos &&
                                                                     body_bytes(r) + 1 >= c.size; },
                                  test::kWaitLimit))
          << "the body did not come up to its last byte";
      auto go = gate_called.get_future();
      ASSERT_EQ(go.wait_for(test::kWaitLimit), std::future_status::ready) << "the gate was never called";
      // Shut, the gate keeps the last byte: nothing more comes while it waits.
      EXPECT_FALSE(peer.read_until([&](const std::string& r) { return body_bytes(r) >= c.size; }, 300ms));
      EXPECT_EQ(body_bytes(peer.received), c.size - 1);
      go.get()();
    }
    ASSERT_TRUE(peer.read_until([&](const std::string& r) { return body_bytes(r) >= c.size; }, test::kWaitLimit))
        << "the last byte never came";
    EXPECT_EQ(peer.received.substr(head_end(peer.received) + 4), body);
    EXPECT_NE(peer.received.find("Content-Length: " + std::to_string(c.size)), std::string::npos);
    peer.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_EQ(sent.wait_for(test::kWaitLimit), std::future_status::ready);
    auto answer = sent.get();
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(HttpClient, BatchedReceivesDeliverEveryByteAndLeaveTheConnectionAsItWas) {
  // A bulk body with the receive low mark raised: the bytes before a pause of the sender reach the
  // reader while the sender waits for them to (its first part ends short of a batch), the end of a
  // declared length and of a chunked body come though the connection stays open, and the kept connection
  // then serves a small answer at once, as it did before.
  std::string body;
  for (int i = 0; body.size() < 6 * 1024 * 1024; ++i) body += fmt::format("{:08d}", i);
  const std::size_t first_part = 2 * 1024 * 1024 + 100 * 1024;
  struct Case {
    const char* name;
    bool chunked;
    bool pause_after_first_part;
  };
  const Case cases[] = {
      {"declared length", false, false},
      {"chunked", true, false},
      {"declared length, the sender waiting for the reader", false, true},
      {"chunked, the sender waiting for the reader", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    auto reader_has_first = std::make_shared<std::promise<void>>();
    auto first_seen = reader_has_first->get_future().share();
    server.route("GET", "/bulk", [body, first_part, c, first_seen](const TestRequest&, TestExchange& ex) {
      if (!c.chunked && !c.pause_after_first_part) return ex.respond(200, body);  // the connection kept
      if (c.chunked ? !ex.begin_chunked(200) : !ex.begin_fixed(200, body.size())) return;
      const std::string_view all(body);
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t end =
            at < first_part ? std::min(first_part, at + 256 * 1024) : std::min(all.size(), at + 256 * 1024);
        const auto piece = all.substr(at, end - at);
        if (!(c.chunked ? ex.chunk(piece) : ex.write_raw(piece))) return;
        at = end;
        if (at == first_part && c.pause_after_first_part &&
            first_seen.wait_for(30s) != std::future_status::ready)
          return ex.reset();
      }
      if (c.chunked) (void)ex.end_chunked();
    });
    server.route("GET", "/small", HttpTestServer::text(200, "small"));
    HttpClientOptions o;
    o.batch_receives = true;
    o.stream_buffer_bytes = 4u << 20;
    o.idle_timeout = 20s;  // a held wake that is never let go fails as a stall instead of hanging
    Client client(o);
    auto stream = client.open_stream(HttpRequest::get(server.url("/bulk")));
    ASSERT_TRUE(stream) << stream.error().full_text();
    std::string got;
    bool told = false;
    for (;;) {
      auto chunk = stream->next_chunk();
      ASSERT_TRUE(chunk) << chunk.error().full_text() << " after " << got.size() << " bytes";
      if (!*chunk) break;
      got += **chunk;
      stream->give_back(std::move(**chunk));
      if (!told && got.size() >= first_part) {
        told = true;
        reader_has_first->set_value();
      }
    }
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    HttpRequest small = HttpRequest::get(server.url("/small"));
    small.head_timeout = 20s;
    auto answer = client.send(std::move(small));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->body, "small");
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}
