#pragma once
// The loopback cloud (tarvo_test_cloud) as a child program with a state folder, for tests that run the
// console program against it: its control routes script accounts, the gateway and the account service.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tarvo_test_cloud --state DIR; its address is the port its state file names once it listens.
class CloudProgram {
 public:
  explicit CloudProgram(const fs::path& state) {
    platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
    command.arg("--state").arg(state.string()).set_stdin(platform::Stdio::discard).set_stdout(platform::Stdio::discard);
    auto child = command.spawn();
    if (!child) throw std::runtime_error(child.error().full_text());
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::exists(state / "cloud.json", ec)) {
        const auto saved = nlohmann::json::parse(tarvo::testing::read_text_file(state / "cloud.json"), nullptr, false);
        const auto port = saved.is_object() ? saved.value("port", std::uint16_t{0}) : std::uint16_t{0};
        // Ready once it answers: a program still putting its state back refuses with 503.
        if (tarvo::test::loopback_port_accepts(port) && answers(port)) {
          port_ = port;
          return;
        }
      }
      auto ended = child_->try_wait();
      if (!ended || *ended) break;
      std::this_thread::sleep_for(20ms);  // the program reports readiness by its state file: polled, within the deadline
    }
    throw std::runtime_error("tarvo_test_cloud did not start");
  }
  ~CloudProgram() {
    if (child_) (void)child_->kill_tree();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static bool answers(std::uint16_t port) {
    static net::HttpClient client([] {
      net::HttpClientOptions o;
      o.proxy = net::ProxyConfig::none();
      o.timeout = 10s;
      return o;
    }());
    auto answer = client.send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/__control/requests"));
    return answer && answer->status() == 200;
  }
  std::uint16_t port() const { return port_; }
  // Killed outright (SIGKILL): nothing of the program runs on the way out.
  void kill() {
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait_for(30s);
    child_.reset();
  }
  std::optional<platform::ExitStatus> stop() {
    ::kill(child_->pid(), SIGTERM);
    auto ended = child_->wait_for(30s);
    if (!ended || !*ended) return std::nullopt;
    child_.reset();
    return **ended;
  }

 private:
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace tarvo::web_api::test
