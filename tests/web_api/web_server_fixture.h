#pragma once
// The web API server on a loopback port chosen by the system, started in-process through build_web_router
// with a stub application state, plus the clients the tests call it with: the project's HTTP client, a raw
// socket for requests a client library would tidy up, and the project's WebSocket client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/block_on_fwd.h"
#include "common/async/task_handle.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/web_router.h"

namespace tarvo::web_api::test {

using namespace std::chrono_literals;

// A file's bytes, and a file written whole with its folders: the route tests' fixtures share these.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// block_on for values that have no default state (the WebSocket client).
template <class T>
T block_on_value(async::Executor ex, async::Task<T> task) {
  auto wrapped = [](async::Task<T> t) -> async::Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*async::block_on(ex, wrapped(std::move(task))));
}

struct TestServerOptions {
  std::optional<std::filesystem::path> web_root;
  WebRouterHooks hooks;
  std::string web_origin = "http://127.0.0.1:5173";
  std::optional<RemoteAccessState> remote_access;
  ConnectionLimitOverrides connection_limits;
};

class TestWebServer {
 public:
  explicit TestWebServer(TestServerOptions options = {});
  ~TestWebServer() { (void)stop(); }  // a failed stop at the end of a test has nothing left to tell

  // Sends the shutdown signal and waits until serving has ended.
  Status stop();

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }
  const std::shared_ptr<WebApiState>& api() const { return api_; }
  async::Runtime& runtime() { return runtime_; }

  net::HttpResponse send(net::HttpRequest request) const {
    auto r = client_.send(std::move(request));
    if (!r) throw std::runtime_error(r.error().full_text());
    return std::move(*r);
  }
  net::HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    auto request = net::HttpRequest::get(url(path));
    for (auto& [k, v] : headers) request.header(k, v);
    return send(std::move(request));
  }
  net::HttpResponse post_json(const std::string& path, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) const {
    auto request = net::HttpRequest::post(url(path));
    request.json(body);
    for (auto& [k, v] : headers) request.header(k, v);
    return send(std::move(request));
  }

  // Writes `request` as it stands and reads the answer until the server closes.
  std::string raw(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    timeval tv{60, 0};  // bounds only a hang: a loaded machine may take seconds to answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // GET `path` with the right Host and nothing else.
  std::string raw_get(const std::string& path) const {
    return raw("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  }

  net::WsResult<net::WsClient> ws_connect(net::WsConnectOptions options, const std::string& path = "/api/events");
  template <class T>
  T run(async::Task<T> task) {
    return block_on_value(runtime_.executor(), std::move(task));
  }

 private:
  static net::HttpClient make_client() {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig::none();
    o.timeout = std::chrono::seconds(60);  // bounds only a hang: a loaded machine may take long to answer
    return net::HttpClient(o);
  }

  async::Runtime runtime_;
  std::uint16_t port_ = 0;
  std::shared_ptr<WebApiState> api_;
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  std::shared_ptr<Status> served_ = std::make_shared<Status>();
  async::TaskHandle server_;
  bool stopped_ = false;
  net::HttpClient client_ = make_client();
};

// "HTTP/1.1 404 Not Found\r\n..." -> 404.
inline int raw_status(const std::string& answer) {
  if (answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace tarvo::web_api::test
