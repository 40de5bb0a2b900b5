#pragma once
// The real console program, tarvo_web_api (built beside the benchmark), started on a data home of its own
// and a held loopback port, for the benchmarks that measure what a user's start or request meets.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "net/http_client.h"
#include "platform/process.h"

namespace tarvo::bench {

inline std::filesystem::path web_api_program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvo_web_api";
}

// A fresh folder under the temporary folder, "tarvo-bench-<name>-XXXXXX".
inline std::filesystem::path make_temp_dir(const char* name) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string("tarvo-bench-") + name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The user's profile folder (HOME) and the data home (TARVO_HOME) the program runs on.
struct ProgramHome {
  std::filesystem::path profile;
  std::filesystem::path data;
};

// One start of the program; stopped (SIGINT, then killed after a minute) when it goes.
class WebApiProgram {
 public:
  explicit WebApiProgram(const ProgramHome& home,
                         const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    platform::Command command(web_api_program_path().string());
    for (const auto& [name, value] : extra_env) command.env(name, value);
    command.env("HOME", home.profile.string())
        .env("TARVO_HOME", home.data.string())
        .env("TARVO_WEB_API_PORT", std::to_string(held_.port))
        .env_remove("TARVO_WEB_ROOT")
        .set_stdin(platform::Stdio::discard)
        .set_stdout(platform::Stdio::discard)
        .set_stderr(platform::Stdio::discard);
    started_ = std::chrono::steady_clock::now();
    auto child = command.spawn();
    if (!child) {
      std::fprintf(stderr, "tarvo_web_api did not start: %s\n", child.error().full_text().c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*child));
  }
  WebApiProgram(const WebApiProgram&) = delete;
  WebApiProgram& operator=(const WebApiProgram&) = delete;
  ~WebApiProgram() {
    ::kill(child_->pid(), SIGINT);
    if (auto ended = child_->wait_for(std::chrono::seconds(60)); !ended || !*ended) (void)child_->kill_tree();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(held_.port); }
  std::uint16_t port() const { return held_.port; }
  int pid() const { return child_->pid(); }

  // Seconds from the spawn to the first 200 of /api/health; the program exits 1 when it ends first or
  // does not answer within two minutes.
  double seconds_to_health() {
    net::HttpClientOptions options;
    options.proxy = net::ProxyConfig::none();
    options.timeout = std::chrono::seconds(5);
    options.reuse_connections = false;
    net::HttpClient client(options);
    const std::string url = base_url() + "/api/health";
    for (;;) {
      auto answer = client.send(net::HttpRequest::get(url));
      if (answer && answer->status() == 200) break;
      if (std::chrono::steady_clock::now() - started_ > std::chrono::minutes(2)) {
        std::fprintf(stderr, "tarvo_web_api never answered /api/health\n");
        std::exit(1);
      }
      if (auto ended = child_->try_wait(); !ended || *ended) {
        std::fprintf(stderr, "tarvo_web_api ended during its start\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  HeldPort held_;
  std::chrono::steady_clock::time_point started_;
  std::optional<platform::Child> child_;
};

}  // namespace tarvo::bench
