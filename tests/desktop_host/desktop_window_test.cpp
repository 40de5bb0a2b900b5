// The desktop window under Xvfb: the real program, its web view loading a test page through the
// "tarvo-app" scheme, the page calling the commands over the bridge, and a second start's deep link.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/page_report_listener.h"
#include "support/test_home.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The deep-link listener is registered before any command, so a link that arrives early is not
// missed. `out` keeps growing: the first report ends with "ready", and the one sent after a link
// repeats those entries and adds the event. The trailing space in one command name and the height
// given as the text "28" are deliberate and must be refused.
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
  // The listener comes first because its port has to be written into the page before the program
  // loads it.
  testing::PageReportListener reports;
  std::string page = kPage;
  // Only the first PORT is replaced, which is enough as the script has one.
  page.replace(page.find("PORT"), 4, std::to_string(reports.port()));
  testing::write_text_file(
      dir.path() / "page" / "index.html",
      "<!doctype html><html><head><script src=\"page.js\"></script></head><body></body></html>");
  testing::write_text_file(dir.path() / "page" / "page.js", page);
  // Both starts go through this helper, so they share a home and the second finds the first one's
  // socket.
  auto program = [&](Command c) {
    return c.env("HOME", home.string())
        .env("TARVO_HOME", (dir.path() / "tarvo-home").string())
        .env("XDG_DATA_HOME", (home / ".local" / "share").string())
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string())
        // The web view's script engine shares the program's C++ runtime symbols, and the sanitizer's type
        // check misreads its own objects when it releases a page context: reported, not fatal, here.
        .env("UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0");
  };
  const std::string tarvo = std::string(TARVO_BIN_DIR) + "/tarvo";
  // Only this start is wrapped in a virtual display and a session bus. The second runs the program
  // directly, since it hands its link over and ends.
  auto first = program(Command("xvfb-run").args(tarvo::testing::xvfb_run_args()).args({"dbus-run-session", "--", tarvo}))
                   .set_stdin(Stdio::discard)
                   .set_stdout(Stdio::discard)
                   .set_stderr(Stdio::discard)
                   .spawn();
  ASSERT_TRUE(first) << first.error().full_text();
  const std::string ready = reports.wait_for("\"ready\"", 180s);
  ASSERT_FALSE(ready.empty()) << "the page reported nothing";
  // The expected text stops before the port, which differs from run to run.
  EXPECT_NE(ready.find(R"(["get_desktop_web_api_config","ok",{"baseUrl":"http://127.0.0.1:)"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"("webUrl":null})"), std::string::npos) << ready;
  // The key names the system and processor, so this line holds for a 64-bit x86 Linux build.
  EXPECT_NE(ready.find(R"(["updater_platform_key","ok","linux-x86_64"])"), std::string::npos) << ready;
  // The two spaces before "not found" are one from the command name itself and one from the
  // message, so the name is looked up untrimmed.
  EXPECT_NE(
      ready.find(R"(["get_desktop_web_api_config ","err","command get_desktop_web_api_config  not found"])"),
      std::string::npos)
      << ready;
  // Text is not converted to a number: "28" is refused, while 28 is accepted by the check below.
  EXPECT_NE(ready.find(R"(["sync_mac_traffic_light_inset","err","invalid args `titleBarHeight` for command)"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find(R"(["sync_mac_traffic_light_inset","ok",null])"), std::string::npos) << ready;
  EXPECT_NE(ready.find(R"(["set_app_menu_language","ok",null])"), std::string::npos) << ready;
  // No update service is configured for this run: the check fails with the address reader's text.
  EXPECT_NE(ready.find(R"(["updater_check","err",")"), std::string::npos) << ready;

  auto second =
      program(Command(tarvo)).arg("tarvo://open?sid=abcdefghijklmnop1").output({}, {.deadline = 60s});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->status.code, 0) << second->err;
  // No entry of the first report contains "event" in quotes, so this wait cannot be met by it.
  const std::string linked = reports.wait_for("\"event\"", 60s);
  // The storage id is the link's sid value, and the raw link travels with it unchanged.
  const std::string payload =
      R"({"storageId":"abcdefghijklmnop1","rawUrl":"tarvo://open?sid=abcdefghijklmnop1"})";
  EXPECT_NE(linked.find(R"(["event",)" + payload + "]"), std::string::npos) << linked;
  // Taking the pending link also clears it: the first call returns the payload and the second
  // returns null, so one link cannot be handled twice.
  EXPECT_NE(linked.find(R"(["take_pending_skill_share_deep_link","ok",)" + payload +
                        R"(],["take_pending_skill_share_deep_link","ok",null])"),
            std::string::npos)
      << linked;
  // The spawned process is the display wrapper, so the whole session tree is ended, not just that
  // one process.
  ASSERT_TRUE(tarvo::testing::end_session_tree(*first));
  (void)first->wait();
}

}  // namespace
}  // namespace tarvo::platform
