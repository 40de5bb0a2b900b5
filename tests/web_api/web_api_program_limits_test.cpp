// The console program against clients that misbehave on purpose: slow heads, idle connections by the
// thousand, oversized heads and WebSocket messages far beyond what the event socket takes.
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_socket.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using tarvo::test::RawSocket;
using test::WebApiProgram;

constexpr auto kDeadline = 60s;

// Room for a few thousand sockets in this process.
void allow_many_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How many of `sockets` are still open after reading what is ready within `wait`; closed ones are dropped.
std::size_t drop_closed(std::vector<RawSocket>& sockets, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (const auto& s : sockets) fds.push_back({s.fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
    std::vector<RawSocket> open;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        auto chunk = sockets[i].read_some(0ms);
        if (chunk && chunk->empty()) continue;
      }
      open.push_back(std::move(sockets[i]));
    }
    sockets = std::move(open);
  }
  return sockets.size();
}

std::size_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(ConnectionLimits, ProgramClosesSlowHeadsAndIdleConnectionsWhileHealthAnswers) {
  allow_many_descriptors();
  WebApiProgram program(std::nullopt, std::nullopt, std::nullopt,
                        {{"TARVO_WEB_API_HEAD_TIMEOUT_MS", "2000"}, {"TARVO_WEB_API_IDLE_TIMEOUT_MS", "2000"}});

  // 100 heads that never end, a byte each pass.
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: " + program.host() + "\r\nX-Pad: " +
                           std::string(4096, 'p');
  std::vector<RawSocket> slow;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(program.port());
    ASSERT_TRUE(slow.back().connected());
  }
  bool health_checked = false;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (std::size_t pass = 0; !slow.empty() && std::chrono::steady_clock::now() < deadline; ++pass) {
    for (auto& s : slow) (void)s.send(head.substr(pass % head.size(), 1));
    if (!health_checked) {
      EXPECT_EQ(program.get("/api/health").status(), 200);
      health_checked = true;
    }
    drop_closed(slow, 200ms);  // the slow clients' pace
  }
  EXPECT_TRUE(slow.empty()) << slow.size() << " slow heads still held";

  // Connections that never send a byte.
  std::vector<RawSocket> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(program.port());
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  const auto idle_deadline = std::chrono::steady_clock::now() + kDeadline;
  while (drop_closed(idle, 500ms) > 0 && std::chrono::steady_clock::now() < idle_deadline) {
  }
  EXPECT_TRUE(idle.empty()) << idle.size() << " idle connections still held";

  RawSocket big(program.port());
  ASSERT_TRUE(big.send("GET /api/health HTTP/1.1\r\nHost: " + program.host() + "\r\nX-Fill: " +
                       std::string(80 * 1024, 'f') + "\r\n\r\n"));
  EXPECT_EQ(status_line(big.read_until_closed(kDeadline)), "HTTP/1.1 431 Request Header Fields Too Large");
  // A target in absolute form is refused, never answered with the page fallback or a route.
  RawSocket absolute(program.port());
  ASSERT_TRUE(absolute.send("GET http://evil.example/api/v1/bootstrap HTTP/1.1\r\nHost: " + program.host() +
                            "\r\n\r\n"));
  EXPECT_EQ(status_line(absolute.read_until_closed(kDeadline)), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(program.get("/api/health").status(), 200);
}

TEST(WsInputBound, ProgramEventSocketsCloseHugeMessagesWithoutHoldingThem) {
  WebApiProgram program;
  std::vector<RawSocket> sockets;
  for (int i = 0; i < 8; ++i) {
    sockets.emplace_back(program.port());
    ASSERT_TRUE(sockets.back().send(tarvo::test::websocket_upgrade_request("/api/events", program.host())));
    auto head = sockets.back().read_some(kDeadline);
    ASSERT_TRUE(head);
    ASSERT_EQ(status_line(*head), "HTTP/1.1 101 Switching Protocols") << *head;
  }
  // A small control message leaves the socket open (whatever host events it carries meanwhile).
  ASSERT_TRUE(sockets.front().send(tarvo::test::websocket_frame_head(0x1, 5) + "hello"));
  if (auto got = sockets.front().read_some(200ms)) {
    EXPECT_FALSE(got->empty()) << "the socket closed on a small message";
    EXPECT_FALSE(tarvo::test::websocket_close_code(*got)) << "the socket closed on a small message";
  }

  const auto before = resident_kib(program.pid());
  ASSERT_GT(before, 0u);
  constexpr std::uint64_t kMessage = 60ull * 1024 * 1024;
  const std::string chunk(1024 * 1024, 'm');
  for (auto& s : sockets) {
    (void)s.send(tarvo::test::websocket_frame_head(0x2, kMessage));
    for (std::uint64_t sent = 0; sent < kMessage; sent += chunk.size())
      if (!s.send(chunk)) break;  // the server closed the socket
  }
  for (auto& s : sockets) {
    auto rest = s.read_until_closed(kDeadline);
    EXPECT_EQ(tarvo::test::websocket_close_code(rest), 1009);
  }
  const auto after = resident_kib(program.pid());
  EXPECT_LT(after, before + 50 * 1024) << "resident memory went from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(program.get("/api/health").status(), 200);
}

}  // namespace
}  // namespace tarvo::web_api
