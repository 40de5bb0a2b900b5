/*
 * Builds a complete server in the constructor and tears it down in the destructor, so a caller
 * with a finished object can send requests at once. The constructor lays the runtime tree, binds a
 * port, spawns the server task, blocks until that task reports ready and signs in over HTTP. The
 * bootstrap hook puts the built state in a slot shared with the object, which lets the destructor
 * release it after the server task has ended but before the runtime stops. A failed setup step or
 * a request without an answer ends the process, while post and get leave the HTTP status to their
 * caller.
 */
#pragma once
// The real web API served inside the benchmark's own process on a loopback port (the real start-up, a ready
// managed-runtime tree, signed in as the loopback cloud's user), for the benchmarks that time a message's
// road through the server without a program start between them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_client.h"
#include "support/cloud_fixture.h"
#include "tarvo_build_paths.h"
#include "web_api/http/web_router.h"
#include "web_api/web_api_bootstrap.h"
#include "web_api/web_api_state.h"

namespace tarvo::bench {

inline net::HttpClient loopback_client() {
  net::HttpClientOptions o;
  o.proxy = net::ProxyConfig::none();
  o.timeout = std::chrono::seconds(60);
  return net::HttpClient(o);
}

class InProcessWebApi {
 public:
  // `prepare` sees the state once it is built, before the first request is served.
  using Prepare = std::function<void(web_api::WebApiState&)>;

  InProcessWebApi(const char* bench_name, const std::filesystem::path& data_home, Prepare prepare = {})
      : name_(bench_name) {
    const std::filesystem::path runtimes = data_home / "bench-runtimes";
    // The single quotes keep a data home with spaces in it one shell argument. Only standard
    // output is dropped, so the script's own error text still shows before fail ends the process.
    const std::string tree = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                             runtimes.string() + "' t1 >/dev/null";
    if (std::system(tree.c_str()) != 0) fail("the managed-runtime tree could not be laid");
    cloud_.account().accept_login("alice", "pw");

    runtime_.start();
    // Port 0 lets the system pick a free port. The number is read into port_ before the listener
    // is moved into the server task, as post and get build their URLs from it.
    auto listener = net::TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, 128);
    if (!listener) fail(listener.error().full_text());
    port_ = listener->port();
    web_api::WebRouterHooks hooks;
    // The hook keeps its own reference to the slot, not to this object; what it stores there is
    // what state_slot_ sees.
    auto slot = state_slot_;
    hooks.bootstrap = [runtimes, slot, prepare = std::move(prepare)](
                          std::shared_ptr<web_api::SavePathGrants> grants, web_api::HostEventSender events)
        -> async::Task<Result<std::shared_ptr<web_api::WebApiState>>> {
      web_api::WebApiBootstrapOptions o;
      o.runtime_cache_root = runtimes;
      auto built = co_await web_api::web_api_bootstrap(std::move(grants), std::move(events), std::move(o));
      if (built) {
        if (prepare) prepare(**built);
        *slot = *built;
      }
      co_return built;
    };
    auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
    web_api::WebServerConfig config;
    config.web_origin = "http://127.0.0.1:5173";
    // The lambda is mutable because the listener and the ready sender are moved out of its
    // captures.
    server_ = async::spawn(runtime_.executor(),
                           [l = std::move(*listener), ready = std::optional<web_api::ReadySender>(std::move(ready_tx)),
                            config, hooks, stop = stop_]() mutable -> async::Task<void> {
                             auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
                             (void)co_await web_api::build_web_router(std::move(l), std::move(ready), config,
                                                                      std::nullopt, nullptr, hooks, shutdown);
                           });
    // The first check catches a receive that brought no status, the second a status that reports a
    // failed start.
    auto started = async::block_on(runtime_.executor(), ready_rx.receive());
    if (!started || !*started) fail("the web API did not start");

    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    if (signed_in.status() != 200) fail("sign-in failed: " + signed_in.body);
  }
  ~InProcessWebApi() {
    // Signal, then join: the task waits on this notification to shut down, and joining it needs
    // the runtime still running.
    stop_->notify_one();
    (void)async::block_on(runtime_.executor(), server_.join());
    // The state holds strands of the runtime: it goes first.
    state_slot_->reset();
    runtime_.stop();
  }
  InProcessWebApi(const InProcessWebApi&) = delete;
  InProcessWebApi& operator=(const InProcessWebApi&) = delete;

  test::CloudFixture& cloud() { return cloud_; }
  std::uint16_t port() const { return port_; }

  net::HttpResponse post(const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post("http://127.0.0.1:" + std::to_string(port_) + path);
    r.json(body);
    auto answer = client_.send(std::move(r));
    if (!answer) fail("POST " + path + ": " + answer.error().full_text());
    return std::move(*answer);
  }
  net::HttpResponse get(const std::string& path) {
    auto answer = client_.send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path));
    if (!answer) fail("GET " + path + ": " + answer.error().full_text());
    return std::move(*answer);
  }
  std::string new_conversation() {
    auto made = post("/api/v1/conversations", "{}");
    if (made.status() != 200) fail("conversation not created: " + made.body);
    return nlohmann::json::parse(made.body).at("id").get<std::string>();
  }

 private:
  // _Exit runs no destructors, so this can be called from a half-built constructor while the
  // runtime's threads are running.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", name_, why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  // Only the pointer is kept, so the caller's string must outlive the object, as a literal does.
  const char* name_;
  test::CloudFixture cloud_;
  // Initialised from cloud_, so it must stay declared after it.
  test::ScopedCloudEnv cloud_env_{cloud_.base_url()};
  async::Runtime runtime_;  // the I/O pool of tarvo_web_api: the runtime's default
  std::uint16_t port_ = 0;
  std::shared_ptr<std::shared_ptr<web_api::WebApiState>> state_slot_ =
      std::make_shared<std::shared_ptr<web_api::WebApiState>>();
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  async::TaskHandle server_;
  net::HttpClient client_ = loopback_client();
};

}  // namespace tarvo::bench
