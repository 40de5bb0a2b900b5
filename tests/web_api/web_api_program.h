#pragma once
// The console program as a child process on a free loopback port, with its own HOME and TARVO_HOME, called
// through the project's HTTP client and stopped with SIGINT. Its stderr goes to a file; when the test has
// failed by the time the program is dropped, that file and the program's log folder are copied to a folder
// that outlives the test (TARVO_TEST_KEEP_DIR, or tarvo-failed-programs in the temporary folder), and the
// copy's place is printed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  // `env` adds variables to the program's environment. `stderr_file` (appended to, so that several lives of
  // one home share it) defaults to a file of its own.
  WebApiProgram(std::optional<fs::path> home, std::optional<fs::path> data, std::optional<fs::path> web_root,
                std::vector<std::pair<std::string, std::string>> env = {},
                std::optional<fs::path> stderr_file = std::nullopt) {
    if (home) home_ = *home;
    if (data) data_ = *data;
    if (stderr_file) stderr_file_ = *stderr_file;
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
          .set_stderr(platform::Stdio::pipe);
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
      if (up) {
        child_.emplace(std::move(*child));
        copy_stderr(*child_->take_stderr());
      } else {
        // A start given up on leaves its stderr for the record too.
        if (auto err = child->take_stderr()) copy_stderr(std::move(*err));
        (void)child->kill_tree();
        (void)child->wait_for(30s);
        stop_stderr_copy();
      }
    }
    if (!child_) {
      keep_output_if_failed(true);
      throw std::runtime_error("tarvo_web_api did not start listening");
    }
  }
  WebApiProgram(const WebApiProgram&) = delete;
  WebApiProgram& operator=(const WebApiProgram&) = delete;
  ~WebApiProgram() {
    kill_now();
    stop_stderr_copy();
    keep_output_if_failed(false);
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

  // SIGTERM, then the exit status (none when it did not end within the deadline). Once it ended, the log and
  // the stderr file hold all it wrote (a sanitizer's report at exit among it).
  std::optional<platform::ExitStatus> terminate() {
    ::kill(child_->pid(), SIGTERM);
    auto ended = child_->wait_for(60s);  // a sanitizer build's stop on a loaded machine
    if (!ended || !*ended) return std::nullopt;
    child_.reset();
    stop_stderr_copy();
    return **ended;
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
  // Appends what the child writes to stderr to stderr_file_ on a thread of its own, until the stream ends
  // or, once asked to stop, nothing more comes for a moment (a grandchild may hold the pipe open).
  void copy_stderr(platform::PipeReader reader) {
    stop_copy_ = false;
    copier_ = std::thread([this, reader = std::move(reader)]() mutable {
      std::ofstream out(stderr_file_, std::ios::app | std::ios::binary);
      pollfd ready{static_cast<int>(reader.native_handle().value), POLLIN, 0};
      for (;;) {
        const int n = ::poll(&ready, 1, 200);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0 || stop_copy_) break;
          continue;
        }
        auto bytes = reader.read_some();
        if (!bytes || bytes->empty()) break;
        out << *bytes;
        out.flush();
      }
    });
  }
  void stop_stderr_copy() {
    stop_copy_ = true;
    if (copier_.joinable()) copier_.join();
  }
  // After a failure of the running test (or a start that failed): the stderr file and the log folder, to a
  // folder that stays.
  void keep_output_if_failed(bool start_failed) const {
    if (!start_failed && !::testing::Test::HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    for (char& c : name)
      if (c == '/') c = '_';
    const char* chosen = std::getenv("TARVO_TEST_KEEP_DIR");
    const fs::path root =
        chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path() / "tarvo-failed-programs";
    const fs::path kept = root / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::error_code ec;
    fs::create_directories(kept, ec);
    if (fs::exists(stderr_file_, ec)) fs::copy_file(stderr_file_, kept / "stderr.log", ec);
    if (fs::exists(home_ / ".vostrand" / "logs", ec))
      fs::copy(home_ / ".vostrand" / "logs", kept / "logs", fs::copy_options::recursive, ec);
    std::fprintf(stderr, "tarvo_web_api's stderr and logs kept in %s\n", kept.c_str());
  }

  testing::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path data_ = temp_.path() / "data";
  fs::path stderr_file_ = temp_.path() / "stderr.log";
  std::thread copier_;
  std::atomic<bool> stop_copy_{false};
  std::uint16_t port_ = 0;
  std::optional<platform::Child> child_;
  net::HttpClient client_ = make_client();
};

}  // namespace tarvo::web_api::test
