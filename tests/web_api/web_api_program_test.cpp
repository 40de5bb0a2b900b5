// The console program as a child process, called the way a browser or curl would.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "web_api/static_files.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// block_on for values that have no default state (the WebSocket client).
template <class T>
T web_api_block_on(async::Executor ex, async::Task<T> task) {
  auto wrapped = [](async::Task<T> t) -> async::Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*async::block_on(ex, wrapped(std::move(task))));
}

class WebApiProgram {
 public:
  explicit WebApiProgram(std::optional<fs::path> web_root = std::nullopt) {
    fs::create_directories(home_);
    fs::create_directories(data_);
    // A port that was free a moment ago; another program may take it in between, so a start that ends at
    // once is tried again on another port.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = test::free_loopback_port();
      platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_web_api");
      command.env("HOME", home_.string())
          .env("TARVO_HOME", data_.string())
          .env("TARVO_WEB_API_PORT", std::to_string(port_))
          .env_remove("TARVO_WEB_ROOT")
          .set_stdin(platform::Stdio::discard)
          .set_stdout(platform::Stdio::discard)
          .set_stderr(platform::Stdio::discard);
      if (web_root) command.env("TARVO_WEB_ROOT", web_root->string());
      auto child = command.spawn();
      if (!child) throw std::runtime_error(child.error().full_text());
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      bool up = false;
      while (std::chrono::steady_clock::now() < deadline) {
        auto ended = child->try_wait();
        if (!ended || *ended) break;
        if (test::loopback_port_accepts(port_)) {
          up = true;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (up) child_.emplace(std::move(*child));
    }
    if (!child_) throw std::runtime_error("tarvo_web_api did not start listening");
  }

  std::uint16_t port() const { return port_; }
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

  // SIGINT, then the exit status (none when it did not end within the deadline).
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
    o.timeout = 30s;
    return net::HttpClient(o);
  }
  testing::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path data_ = temp_.path() / "data";
  std::uint16_t port_ = 0;
  std::optional<platform::Child> child_;
  net::HttpClient client_ = make_client();
};

TEST(ApiAnswers, ProgramAnswersHealthAndChecksTheOrigin) {
  WebApiProgram program;
  auto health = program.get("/api/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body, R"({"status":"ok","transport":"http","version":"1.0.6"})");
  EXPECT_NE(program.log_text().find("[web-api] listening on http://" + program.host() + "/api"), std::string::npos);

  auto evil = program.get("/api/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(evil.status(), 403);
  EXPECT_EQ(evil.body, R"({"error":"origin forbidden"})");

  auto own = program.get("/api/health", {{"Origin", "http://" + program.host()}, {"x-tarvo-api-request-id", "r-1"}});
  EXPECT_EQ(own.status(), 200);
  EXPECT_EQ(own.headers().get("access-control-allow-origin"), "http://" + program.host());
  EXPECT_EQ(own.headers().get("vary"), "Origin");
  EXPECT_FALSE(own.headers().contains("x-tarvo-api-request-id"));
}

TEST(HostCheck, ProgramRefusesForeignHostNames) {
  WebApiProgram program;
  for (std::string host : {"rebind.example", "localhost"}) {
    auto r = program.get("/api/health", {{"Host", host + ":" + std::to_string(program.port())}});
    EXPECT_EQ(r.status(), 403) << host;
    EXPECT_EQ(r.body, R"({"error":"host forbidden"})") << host;
  }
}

TEST(StaticFrontEnd, ProgramServesTheWebRootWithItsFallback) {
  testing::TempDir root;
  testing::write_text_file(root.path() / "index.html", "<!doctype html><title>t</title>");
  testing::write_text_file(root.path() / "assets" / "app.js", "console.log(1)");
  WebApiProgram program(root.path());

  auto page = program.get("/settings/profile");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page.headers().get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers().get("cache-control"), "no-cache");

  auto script = program.get("/assets/app.js");
  EXPECT_EQ(script.status(), 200);
  EXPECT_EQ(script.headers().get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.headers().get("content-security-policy"), std::string(kContentSecurityPolicy));
  EXPECT_FALSE(script.headers().contains("cache-control"));

  for (const char* path : {"/assets/missing.js", "/api/nothing", "/..%2Fx"}) EXPECT_EQ(program.get(path).status(), 404) << path;
  EXPECT_EQ(program.send(net::HttpRequest::post(program.url("/settings"))).status(), 405);
}

TEST(BrowserEventSocket, ProgramUpgradesChecksTheOriginAndStopsOnSigintWithASocketOpen) {
  WebApiProgram program;
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  auto connect = [&](std::vector<std::pair<std::string, std::string>> headers) {
    net::WsConnectOptions options;
    options.proxy = net::ProxyConfig::none();
    options.subprotocols = {"tarvo-web-v1"};
    options.headers = std::move(headers);
    return web_api_block_on(runtime.executor(), net::WsClient::connect("ws://" + program.host() + "/api/events", options));
  };
  auto refused = connect({{"Origin", "http://evil.example"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().http_body, R"({"error":"origin forbidden"})");

  // Without upgrade headers the upgrade validation answers first, whatever the origin.
  auto plain = program.get("/api/events", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(plain.status(), 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");

  auto ws = connect({});
  ASSERT_TRUE(ws) << ws.error().full_text();
  EXPECT_EQ(ws->handshake().status, 101);
  EXPECT_EQ(ws->handshake().subprotocol, "tarvo-web-v1");

  auto ended = program.interrupt();
  ASSERT_TRUE(ended) << "tarvo_web_api did not end after SIGINT";
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(ended->signal);
}

}  // namespace
}  // namespace tarvo::web_api
