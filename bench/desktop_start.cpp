// The desktop program under Xvfb against the console program: the time from spawning tarvo to the first
// answer of get_desktop_web_api_config in its window (a page that calls it at once and reports), and the
// time from spawning tarvo_web_api to its first 200 on /api/health, each the best of five starts.
// Target: the desktop start within 2x the console start. Without a display the program runs itself again
// under xvfb-run. Run it from a Release build folder (tarvo and tarvo_web_api beside this program).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net/http_client.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/page_report_listener.h"
#include "support/test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMaxRatio = 2.0;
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

double console_start() {
  tarvo::testing::TempDir dir;
  bench::HeldPort held;
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  options.timeout = 5s;
  options.reuse_connections = false;
  net::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(held.port) + "/api/health";
  platform::Command command = program_in("tarvo_web_api", dir.path());
  command.env("TARVO_WEB_API_PORT", std::to_string(held.port));
  const auto started = Clock::now();
  auto child = command.spawn();
  if (!child) std::abort();
  while (true) {
    auto answer = client.send(net::HttpRequest::get(url));
    if (answer && answer->status() == 200) break;
    if (Clock::now() - started > 120s) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  (void)child->kill_tree();
  (void)child->wait();
  return seconds;
}

double desktop_start() {
  tarvo::testing::TempDir dir;
  tarvo::testing::PageReportListener reports;
  tarvo::testing::write_text_file(
      dir.path() / "page" / "index.html",
      "<!doctype html><html><head><script src=\"page.js\"></script></head></html>");
  tarvo::testing::write_text_file(
      dir.path() / "page" / "page.js",
      "window.__TARVO_DESKTOP__.invoke('get_desktop_web_api_config').then((c) => fetch("
      "'http://127.0.0.1:" +
          std::to_string(reports.port()) +
          "/r?' + encodeURIComponent(JSON.stringify(c)), { mode: 'no-cors' }));");
  platform::Command command = program_in("tarvo", dir.path());
  command.env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string());
  const auto started = Clock::now();
  auto child = command.spawn();
  if (!child) std::abort();
  const std::string report = reports.wait_for("baseUrl", 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  (void)child->kill_tree();
  (void)child->wait();
  return report.empty() ? 0 : seconds;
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
  double console = 1e9, desktop = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    console = std::min(console, console_start());
    const double d = desktop_start();
    desktop = std::min(desktop, d > 0 ? d : 1e9);
  }
  std::printf("console start to /api/health: %.3f s\n", console);
  std::printf("desktop start to get_desktop_web_api_config: %.3f s\n", desktop);
  bench::Verdicts verdicts;
  verdicts.at_most("desktop start / console start", desktop < 1e9 ? desktop / console : 0, kMaxRatio);
  return verdicts.exit_code();
}
