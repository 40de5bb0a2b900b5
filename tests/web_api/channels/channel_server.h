#pragma once
// The server in-process over a state whose account is signed in (or not), for the channel routes' tests: a
// test writes the channels' files, replaces a platform's operations and reads the host events.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test::channel_fixture {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runtime::events::ImPlatform;

struct Reply {
  int status = 0;
  std::string text;
  json body() const { return json::parse(text, nullptr, false); }
  std::string error() const {
    auto b = body();
    return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : text;
  }
};

// The server in-process over a state whose account is signed in (or not), so that a test can write the
// channels' files, replace a platform's operations and read the host events.
class ChannelServer {
 public:
  explicit ChannelServer(bool signed_in = true, std::function<void(WebApiState&)> prepare = {}) {
    TestServerOptions options;
    options.hooks.bootstrap =
        [this, signed_in, prepare](
            std::shared_ptr<SavePathGrants>,
            HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.data_home = data_.path();
      auto api = make_web_api_state(std::move(boot), std::move(events));
      core(*api).data_home = std::make_shared<const fs::path>(data_.path());
      if (signed_in) {
        core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(data_.path());
        auto activate = [user_storage = core(*api).user_storage] { return user_storage->activate(42, 7); };
        if (auto activated = co_await async::run_blocking(std::move(activate)); !activated)
          co_return fail(activated.error());
      }
      if (prepare) prepare(*api);
      api_ = api;
      co_return api;
    };
    server_.emplace(options);
    receiver_.emplace(core(*api_).host_events.subscribe());
  }

  Reply call(net::HttpMethod method, const std::string& path,
             std::optional<std::string> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, server_->url("/api/v1" + path));
    if (body) r.json(*body);
    auto got = server_->send(std::move(r));
    return Reply{got.status(), got.text()};
  }
  Reply get(const std::string& path) { return call(net::HttpMethod::get, path); }

  fs::path channels() const { return data_.path() / "users" / "t_42__u_7" / "channels"; }
  WebApiState& api() { return *api_; }
  std::shared_ptr<WebApiState> api_ptr() { return api_; }
  ChannelLifecycle& ops(ImPlatform p) { return channel_lifecycle_slots(*api_).ops.at(p); }

  // The host events of one name received so far.
  std::vector<json> events(const std::string& name) {
    while (auto got = receiver_->try_recv())
      if (got->kind == HostEventRecv::Kind::event) seen_.emplace_back(got->event->name, got->event->payload);
    std::vector<json> out;
    for (const auto& [n, payload] : seen_)
      if (n == name) out.push_back(payload);
    return out;
  }
  // Waits (at most 20 s) for a "job:updated" whose status is final.
  std::optional<json> finished_job() {
    auto wait = [this]() -> async::Task<std::optional<json>> {
      while (true) {
        auto got = co_await receiver_->recv();
        if (got.kind != HostEventRecv::Kind::event) continue;
        seen_.emplace_back(got.event->name, got.event->payload);
        const auto& p = got.event->payload;
        if (got.event->name == "job:updated" && (p["status"] == "succeeded" || p["status"] == "failed"))
          co_return p;
      }
    };
    auto bounded = [&]() -> async::Task<Result<std::optional<json>>> {
      co_return co_await async::with_timeout(wait(), std::chrono::seconds(20));
    };
    auto got = async::block_on(server_->runtime().executor(), bounded());
    return got ? *got : std::nullopt;
  }
  async::Executor executor() { return server_->runtime().executor(); }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(server_->runtime().executor(), std::move(task));
  }

 private:
  tarvo::testing::TempDir data_;
  std::shared_ptr<WebApiState> api_;
  std::optional<TestWebServer> server_;
  std::optional<HostEventReceiver> receiver_;
  std::vector<std::pair<std::string, json>> seen_;
};

}  // namespace tarvo::web_api::test::channel_fixture
