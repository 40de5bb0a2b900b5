#pragma once
// The console program as a child process on a free loopback port, with its own HOME and TARVO_HOME, called
// through the project's HTTP client and stopped with SIGINT.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WebApiProgram {
 public:
  explicit WebApiProgram(std::optional<fs::path> web_root = std::nullopt)
      : WebApiProgram(std::nullopt, std::nullopt, std::move(web_root)) {}
  // `home` and `data` default to new folders of its own.
  // `env` adds variables to the program's environment.
  WebApiProgram(std::optional<fs::path> home, std::optional<fs::path> data, std::optional<fs::path> web_root,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    if (home) home_ = *home;
    if (data) data_ = *data;
    fs::create_directories(home_);
    fs::create_directories(data_);
    // A port held until the program listens on it (it binds with SO_REUSEADDR), so nothing else can take it
    // meanwhile; a start that ends at once is tried again.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      tarvo::test::ReservedPort reserved;
      port_ = reserved.port();
      platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_web_api");
      command.env("HOME", home_.string())
          .env("TARVO_HOME", data_.string())
          .env("TARVO_WEB_API_PORT", std::to_string(port_))
          .env_remove("TARVO_WEB_ROOT")
          .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
          .set_stdin(platform::Stdio::discard)
          .set_stdout(platform::Stdio::discard)
          .set_stderr(platform::Stdio::discard);
      if (web_root) command.env("TARVO_WEB_ROOT", web_root->string());
      for (const auto& [name, value] : env) command.env(name, value);
      auto child = command.spawn();
      if (!child) throw std::runtime_error(child.error().full_text());
      const auto deadline = std::chrono::steady_clock::now() + 60s;  // a sanitizer build's start on a loaded machine
      bool up = false;
      while (std::chrono::steady_clock::now() < deadline) {
        auto ended = child->try_wait();
        if (!ended || *ended) break;
        if (tarvo::test::loopback_port_accepts(port_)) {
          up = true;
          break;
        }
        std::this_thread::sleep_for(20ms);  // the child reports no readiness but its listening port: polled, within the deadline
      }
      if (up) child_.emplace(std::move(*child));
    }
    if (!child_) throw std::runtime_error("tarvo_web_api did not start listening");
  }

  std::uint16_t port() const { return port_; }
  int pid() const { return child_->pid(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  net::HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = net::HttpRequest::get(url(path));
    for (auto& [k, v] : headers) request.header(k, v);
    return send(std::move(request));
  }
  net::HttpResponse send(net::HttpRequest request) {
    auto r = client_.send(std::move(request));
    if (!r) throw std::runtime_error(r.error().full_text());
    return std::move(*r);
  }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / ".vostrand" / "logs", ec))
      all += testing::read_text_file(e.path());
    return all;
  }

  // SIGKILL to the program's whole process group, reaped: a crash at this very moment.
  void kill_now() {
    if (!child_) return;
    (void)child_->kill_tree();
    (void)child_->wait_for(30s);
    child_.reset();
  }

  // SIGINT, then the exit status (none when it did not end within the deadline). The log is complete after it.
  std::optional<platform::ExitStatus> interrupt() {
    ::kill(child_->pid(), SIGINT);
    auto ended = child_->wait_for(30s);
    if (!ended || !*ended) return std::nullopt;
    return **ended;
  }

 private:
  static net::HttpClient make_client() {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig::none();
    o.timeout = 60s;  // bounds only a hang: a sanitizer build on a loaded machine may take long to answer
    // The process's shared engine would keep an idle connection open, and the program's graceful stop
    // waits for open connections: these probes leave none behind.
    o.reuse_connections = false;
    return net::HttpClient(o);
  }
  testing::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path data_ = temp_.path() / "data";
  std::uint16_t port_ = 0;
  std::optional<platform::Child> child_;
  net::HttpClient client_ = make_client();
};

}  // namespace tarvo::web_api::test
