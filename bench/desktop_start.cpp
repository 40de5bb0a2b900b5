// The desktop program under Xvfb against a bare GTK window with one web view (tarvo-bench-webview, built
// beside this program) loading the same page: the time from spawning each to the first answer of
// get_desktop_web_api_config in its window (a page that calls it at once and reports; the bare window's
// stand-in bridge answers at once), each the best of five starts run in turn. Target: the desktop start
// within 1.1x the bare window's. Without a display the program runs itself again under xvfb-run. Run it
// from a Release build folder (tarvo, tarvo_web_api and tarvo-bench-webview beside this program).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/page_report_listener.h"
#include "support/test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMaxRatio = 1.1;
constexpr int kRuns = 5;

fs::path beside(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// One of the two programs on a fresh home in `dir`, its streams discarded.
platform::Command program_in(const char* name, const fs::path& dir) {
  platform::Command command(beside(name).string());
  command.env("HOME", (dir / "home").string())
      .env("TARVO_HOME", (dir / "data").string())
      .set_stdin(platform::Stdio::discard)
      .set_stdout(platform::Stdio::discard)
      .set_stderr(platform::Stdio::discard);
  return command;
}

// The page both windows load: it asks the bridge for the web API's address and reports the answer.
void write_page(const fs::path& dir, std::uint16_t report_port) {
  tarvo::testing::write_text_file(
      dir / "index.html", "<!doctype html><html><head><script src=\"page.js\"></script></head></html>");
  tarvo::testing::write_text_file(
      dir / "page.js",
      "window.__TARVO_DESKTOP__.invoke('get_desktop_web_api_config').then((c) => fetch("
      "'http://127.0.0.1:" +
          std::to_string(report_port) +
          "/r?' + encodeURIComponent(JSON.stringify(c)), { mode: 'no-cors' }));");
}

// Seconds from spawning `command` to the page's report; 0 when none came.
double seconds_to_report(platform::Command& command, tarvo::testing::PageReportListener& reports) {
  const auto started = Clock::now();
  auto child = command.spawn();
  if (!child) std::abort();
  const std::string report = reports.wait_for("baseUrl", 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  (void)child->kill_tree();
  (void)child->wait();
  return report.empty() ? 0 : seconds;
}

double bare_window_start() {
  tarvo::testing::TempDir dir;
  tarvo::testing::PageReportListener reports;
  write_page(dir.path() / "page", reports.port());
  platform::Command command(beside("tarvo-bench-webview").string());
  command.arg((dir.path() / "page").string())
      .arg("{\"baseUrl\":\"http://127.0.0.1:1\"}")
      .env("HOME", (dir.path() / "home").string())
      .set_stdin(platform::Stdio::discard)
      .set_stdout(platform::Stdio::discard)
      .set_stderr(platform::Stdio::discard);
  return seconds_to_report(command, reports);
}

double desktop_start() {
  tarvo::testing::TempDir dir;
  tarvo::testing::PageReportListener reports;
  write_page(dir.path() / "page", reports.port());
  platform::Command command = program_in("tarvo", dir.path());
  command.env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string());
  return seconds_to_report(command, reports);
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::env_var("DISPLAY")) {
    // The window needs a display: the same program again, under a virtual one with a session bus.
    std::vector<std::string> args{"xvfb-run", "-a", "dbus-run-session", "--",
                                  fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp("xvfb-run", raw.data());
    std::perror("xvfb-run");
    return 1;
  }
  double bare = 1e9, desktop = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const double b = bare_window_start();
    bare = std::min(bare, b > 0 ? b : 1e9);
    const double d = desktop_start();
    desktop = std::min(desktop, d > 0 ? d : 1e9);
  }
  std::printf("bare web-view window start to its page's report: %.3f s\n", bare);
  std::printf("desktop start to get_desktop_web_api_config: %.3f s\n", desktop);
  bench::Verdicts verdicts;
  verdicts.at_most("desktop start / bare web-view window start",
                   desktop < 1e9 && bare < 1e9 ? desktop / bare : 0, kMaxRatio);
  return verdicts.exit_code();
}
