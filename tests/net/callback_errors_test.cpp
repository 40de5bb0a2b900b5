// No exception crosses curl's C frames: one thrown by a body consumer, a hook or an upload progress
// callback fails its own transfer with an error, and the next transfer works.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/test_home.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::TestExchange;
using test::TestRequest;

HttpClientOptions direct() {
  HttpClientOptions o;
  o.proxy = ProxyConfig::none();
  return o;
}

struct ThrowingLayer : HttpLayer {
  void on_request(HttpRequest&) override {}
  void on_response(const HttpResponseHead&) override { throw std::runtime_error("hook broke"); }
};

class CallbackErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/k", HttpTestServer::text(200, "k"));
    server_.route("POST", "/up", HttpTestServer::echo());
    server_.route("GET", "/slow", [](const TestRequest&, TestExchange& ex) {
      ex.begin_chunked(200);
      ex.pause(100ms);  // the consumer is waiting before the first chunk comes
      ex.chunk("late");
      ex.end_chunked();
    });
  }
  void expect_next_call_works(const HttpClient& client) {
    auto r = client.send(HttpRequest::get(server_.url("/k")));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->body, "k");
  }
  HttpTestServer server_;
};

TEST_F(CallbackErrors, ThrowingBodyConsumerFailsItsTransferOnly) {
  HttpClient client(direct());
  auto stream = client.open_stream(HttpRequest::get(server_.url("/slow")));
  ASSERT_TRUE(stream) << stream.error().full_text();
  std::promise<void> called;
  // Waits for the first chunk: the consumer then runs inside curl's write callback, and throws.
  stream->next_chunk_async([&](HttpResult<std::optional<std::string>>) {
    called.set_value();
    throw std::runtime_error("consumer broke");
  });
  ASSERT_EQ(called.get_future().wait_for(30s), std::future_status::ready);
  auto next = stream->next_chunk();
  while (next && *next) next = stream->next_chunk();  // a chunk taken before the failure may remain
  ASSERT_FALSE(next) << "the transfer must fail";
  EXPECT_TRUE(next.error().is_body()) << next.error().full_text();
  EXPECT_NE(next.error().full_text().find("consumer broke"), std::string::npos) << next.error().full_text();
  expect_next_call_works(client);
}

TEST_F(CallbackErrors, ThrowingHookOrProgressCallbackFailsItsTransferOnly) {
  HttpClient client(direct());
  auto hooked = client.with_layer(std::make_shared<ThrowingLayer>());
  auto r = hooked.send(HttpRequest::get(server_.url("/k")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("hook broke"), std::string::npos) << r.error().full_text();

  tarvo::testing::TempDir dir;
  const auto file = dir.path() / "body.bin";
  std::ofstream(file) << std::string(200000, 'b');
  auto up = client.send(HttpRequest::post(server_.url("/up")).file(
      file, 200000, "application/octet-stream",
      [](std::uint64_t, std::uint64_t) { throw std::runtime_error("progress broke"); }));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().full_text().find("progress broke"), std::string::npos) << up.error().full_text();
  expect_next_call_works(client);
}

}  // namespace
}  // namespace tarvo::net
