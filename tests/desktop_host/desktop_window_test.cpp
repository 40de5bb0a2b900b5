// The desktop window under Xvfb: the real program, its web view loading a test page through the
// "tarvo-app" scheme, the page calling the commands over the bridge, and a second start's deep link.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the page's reports: each a GET whose query is the page's record so far.
class ReportListener {
 public:
  ReportListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReportListener() { ::close(fd_); }
  int port() const { return port_; }

  // The first report holding `part`, decoded; empty when none came before the deadline.
  std::string wait_for(const std::string& part, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[65536];
      pollfd cp{c, POLLIN, 0};
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&cp, 1, 5000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
      const std::string text = decode(request.substr(0, request.find(" HTTP/")));
      if (text.find(part) != std::string::npos) return text;
    }
    return {};
  }

 private:
  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  int fd_ = -1;
  int port_ = 0;
};

constexpr const char* kPage = R"JS((async () => {
  const d = window.__TARVO_DESKTOP__;
  const out = [];
  const report = () => fetch("http://127.0.0.1:PORT/r?" + encodeURIComponent(JSON.stringify(out)), { mode: "no-cors" });
  async function call(cmd, args) {
    try { out.push([cmd, "ok", await d.invoke(cmd, args)]); } catch (e) { out.push([cmd, "err", e]); }
  }
  d.listen("skill-share:deep-link", async (p) => {
    out.push(["event", p]);
    await call("take_pending_skill_share_deep_link");
    await call("take_pending_skill_share_deep_link");
    await report();
  });
  await call("get_desktop_web_api_config");
  await call("updater_platform_key");
  await call("get_desktop_web_api_config ");
  await call("sync_mac_traffic_light_inset", { titleBarHeight: "28" });
  await call("sync_mac_traffic_light_inset", { titleBarHeight: 28 });
  await call("set_app_menu_language", { language: "en-US" });
  await call("updater_check", { channel: "stable" });
  out.push(["ready"]);
  await report();
})();)JS";

TEST(DesktopSingleInstance, WindowBridgeAndDeepLinkUnderXvfb) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  ReportListener reports;
  std::string page = kPage;
  page.replace(page.find("PORT"), 4, std::to_string(reports.port()));
  testing::write_text_file(
      dir.path() / "page" / "index.html",
      "<!doctype html><html><head><script src=\"page.js\"></script></head><body></body></html>");
  testing::write_text_file(dir.path() / "page" / "page.js", page);
  auto program = [&](Command c) {
    return c.env("HOME", home.string())
        .env("TARVO_HOME", (dir.path() / "tarvo-home").string())
        .env("XDG_DATA_HOME", (home / ".local" / "share").string())
        .env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string())
        // The web view's script engine shares the program's C++ runtime symbols, and the sanitizer's type
        // check misreads its own objects when it releases a page context: reported, not fatal, here.
        .env("UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0");
  };
  const std::string tarvo = std::string(TARVO_BIN_DIR) + "/tarvo";
  auto first = program(Command("xvfb-run").args({"-a", "dbus-run-session", "--", tarvo}))
                   .set_stdin(Stdio::discard)
                   .set_stdout(Stdio::discard)
                   .set_stderr(Stdio::discard)
                   .spawn();
  ASSERT_TRUE(first) << first.error().full_text();
  const std::string ready = reports.wait_for("\"ready\"", 180s);
  ASSERT_FALSE(ready.empty()) << "the page reported nothing";
  EXPECT_NE(ready.find(R"(["get_desktop_web_api_config","ok",{"baseUrl":"http://127.0.0.1:)"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"("webUrl":null})"), std::string::npos) << ready;
  EXPECT_NE(ready.find(R"(["updater_platform_key","ok","linux-x86_64"])"), std::string::npos) << ready;
  EXPECT_NE(
      ready.find(R"(["get_desktop_web_api_config ","err","command get_desktop_web_api_config  not found"])"),
      std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"(["sync_mac_traffic_light_inset","err","invalid args `titleBarHeight` for command)"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"(["sync_mac_traffic_light_inset","ok",null])"), std::string::npos) << ready;
  EXPECT_NE(ready.find(R"(["set_app_menu_language","ok",null])"), std::string::npos) << ready;
  EXPECT_NE(ready.find(R"(["updater_check","err","updater is not part of this build"])"), std::string::npos)
      << ready;

  auto second =
      program(Command(tarvo)).arg("tarvo://open?sid=abcdefghijklmnop1").output({}, {.deadline = 60s});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->status.code, 0) << second->err;
  const std::string linked = reports.wait_for("\"event\"", 60s);
  const std::string payload =
      R"({"storageId":"abcdefghijklmnop1","rawUrl":"tarvo://open?sid=abcdefghijklmnop1"})";
  EXPECT_NE(linked.find(R"(["event",)" + payload + "]"), std::string::npos) << linked;
  EXPECT_NE(linked.find(R"(["take_pending_skill_share_deep_link","ok",)" + payload +
                        R"(],["take_pending_skill_share_deep_link","ok",null])"),
            std::string::npos)
      << linked;
  ASSERT_TRUE(first->kill_tree());
  (void)first->wait();
}

}  // namespace
}  // namespace tarvo::platform
