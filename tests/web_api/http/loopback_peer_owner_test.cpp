// The loopback API serves the account that runs it and nobody else on the machine: a program of another
// account that sends the Host and Origin the guards expect is refused before any route sees its request.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/other_account.h"
#include "support/raw_socket.h"
#include "web_api/api_core.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using test::TestWebServer;

std::string answer_status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(LoopbackPeerOwner, AnotherAccountIsRefusedBeforeAnyRoute) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  TestWebServer server;
  testing::ProcessLog log("app_lib::web_api");
  const std::string trusted = "Host: " + server.host() + "\r\nOrigin: http://127.0.0.1:5173\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string own_status;  // what the same request gets from the user's own account
  };
  const Case cases[] = {
      {"health", "GET /api/health HTTP/1.1\r\n" + trusted + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"conversation list", "GET /api/v1/conversations HTTP/1.1\r\n" + trusted + "Connection: close\r\n\r\n", ""},
      {"file preview",
       "POST /api/v1/local-files/preview HTTP/1.1\r\n" + trusted +
           "Content-Type: application/json\r\nContent-Length: 21\r\nConnection: close\r\n\r\n{\"path\":\"/etc/shadow\"}",
       ""},
      {"event socket",
       "GET /api/events HTTP/1.1\r\n" + trusted +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tarvo::test::OtherAccountClient other(server.port(), c.request, 30s);
    auto outcome = other.finish(60s);
    ASSERT_EQ(outcome.step, "");
    EXPECT_EQ(answer_status(outcome.answer), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(outcome.answer.ends_with("\r\n\r\nforbidden")) << outcome.answer;

    if (c.own_status.empty()) continue;
    tarvo::test::RawSocket own(server.port());
    ASSERT_TRUE(own.send(c.request));
    auto head = own.read_head(30s);
    ASSERT_TRUE(head);
    EXPECT_EQ(answer_status(*head), c.own_status);
  }
  // Only the user's own socket reached the event route.
  EXPECT_EQ(log.messages_with("browser event socket connecting").size(), 1u);
}

}  // namespace
}  // namespace tarvo::web_api
