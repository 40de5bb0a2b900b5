// The WhatsApp client's HTTP requests on the IM HTTP client, against a loopback server.
#include "connector/im/whatsapp/proxy_http_client.h"

#include <gtest/gtest.h>

#include "../shared/im_test_support.h"
#include "support/http_test_server.h"

namespace tarvo::connector::im::whatsapp {
namespace {

// The /media route answers with method, body and X-Wa header joined by colons, so a single string
// shows what the server really received.
class WhatsappMediaHttp : public connector::im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    server_.route("*", "/media", [](const test::TestRequest& request, test::TestExchange& exchange) {
      exchange.respond(200, request.method + ":" + request.body + ":" + request.header("x-wa"));
    });
    server_.route("GET", "/missing", test::HttpTestServer::text(404, "gone"));
    // The answer announces 100 bytes, sends five and resets the connection. The failure therefore
    // comes after a good status, while the body is being read.
    server_.route("GET", "/broken", [](const test::TestRequest&, test::TestExchange& exchange) {
      exchange.begin_fixed(200, 100);
      exchange.write_raw("short");
      exchange.reset();
    });
  }
  // The method goes in exactly as the test wrote it, which leaves any change of case to the
  // client.
  Result<WaHttpResponse> request(std::string method, std::string path, std::optional<std::string> body = {}) {
    ProxyHttpClient client{net::HttpClient{}};
    WaHttpRequest r{server_.url(path), std::move(method), {{"X-Wa", "1"}}, std::move(body)};
    return run(client.request(std::move(r)));
  }
  test::HttpTestServer server_;
};

TEST_F(WhatsappMediaHttp, MethodsAndStatuses) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  // "get" must arrive as "GET", so the upper-casing is the client's work. The 404 row expects a
  // successful result carrying status and body: an HTTP error status is an answer, not a failed
  // request.
  const Case cases[] = {
      {"get", "/media", std::nullopt, 200, "GET::1"},
      {"post", "/media", std::string("abc"), 200, "POST:abc:1"},
      {"POST", "/media", std::string(), 200, "POST::1"},
      {"GET", "/missing", std::nullopt, 404, "gone"},
  };
  for (const auto& c : cases) {
    auto response = request(c.method, c.path, c.body);
    ASSERT_TRUE(response) << c.method << " " << response.error().full_text();
    EXPECT_EQ(response->status, c.status) << c.method;
    EXPECT_EQ(response->body, c.answer) << c.method;
  }
}

TEST_F(WhatsappMediaHttp, RefusalsAndFailures) {
  // The count is compared again after the loop, which proves that the refusal comes before any
  // connection is made.
  const auto before = server_.requests().size();
  for (const char* method : {"PUT", "delete", ""}) {
    auto response = request(method, "/media");
    ASSERT_FALSE(response);
    std::string upper = method;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(response.error().message(), "unsupported method: " + upper);
  }
  EXPECT_EQ(server_.requests().size(), before);  // nothing reached the network

  auto broken = request("GET", "/broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("read response body failed: ", 0), 0u) << broken.error().message();

  // Nothing is expected to listen on port 1, so the connect fails at once. Just the beginning of
  // the message is compared, since the rest depends on the cause.
  ProxyHttpClient client{net::HttpClient{}};
  auto unreachable = run(client.request(WaHttpRequest{"http://127.0.0.1:1/x", "GET", {}, std::nullopt}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().rfind("HTTP request to http://127.0.0.1:1/x failed: ", 0), 0u);

  // This call gives its result directly, without run(), so the refusal needs no event loop.
  auto streaming = client.streaming_request(WaHttpRequest{server_.url("/media"), "GET", {}, std::nullopt});
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().message(), "Streaming not supported by this HTTP client");
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
