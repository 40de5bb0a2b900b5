/*
 * Binds a loopback port, runs the web router on it as a background task and returns the resulting
 * addresses once the router reports ready. Readiness passes through a oneshot: the start function
 * waits on the receiving end while the spawned task is given the sending one. Failures before that
 * point become the caller's error; a later one can only be logged.
 */
#include "web_api/http/loopback_server.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/environment.h"

namespace tarvo::web_api {

namespace {
constexpr const char* kTarget = "app_lib::web_api";
// The bind call below spells out the same host and port separately, so both must change together.
constexpr const char* kRequestedAddress = "127.0.0.1:0";
}  // namespace

nlohmann::ordered_json DesktopWebApiConfig::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["baseUrl"] = base_url;
  // Without a web URL the key is left out, not set to null.
  if (web_url) j["webUrl"] = *web_url;
  return j;
}

std::string desktop_web_origin() { return desktop_web_origin(platform::env_var_bytes("TARVO_DESKTOP_WEB_ORIGIN")); }

std::string desktop_web_origin(const std::optional<std::string>& value) {
  if (!value || !unicode::is_valid_utf8(*value)) return kDesktopWebViewOrigin;
  return *value;
}

std::string loopback_bind_failure_text(const std::string& requested, const std::string& reason) {
  return "无法启动本机 Web API（" + requested + "）：" + reason + "。若正在运行 pnpm web:dev 或另一份桌面开发实例，请先停止它";
}

async::Task<Result<DesktopWebApiConfig>> start_desktop_loopback_server(
    std::optional<std::filesystem::path> web_root, std::shared_ptr<SavePathGrants> save_path_grants,
    WebRouterHooks hooks, std::function<async::Task<void>()> shutdown) {
  WebServerConfig config;
  config.web_origin = desktop_web_origin();
  config.bound_addr = kRequestedAddress;

  auto ex = co_await boost::asio::this_coro::executor;
  auto listener = net::TcpListener::bind(ex, "127.0.0.1", 0, net::kDeepestListenQueue);
  if (!listener) co_return fail(loopback_bind_failure_text(kRequestedAddress, listener.error().message()));
  // Port 0 lets the system choose, so the real port is known only after the bind. It has to be
  // read before the listener moves into the task.
  auto address = listener->local_address();
  if (!address) co_return fail(address.error());

  DesktopWebApiConfig out;
  out.base_url = "http://" + *address;
  if (web_root) out.web_url = out.base_url + "/";

  auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
  auto server = [listener = std::move(*listener), ready = std::optional<ReadySender>(std::move(ready_tx)),
                 config = std::move(config), web_root = std::move(web_root), grants = std::move(save_path_grants),
                 hooks = std::move(hooks), shutdown = std::move(shutdown)]() mutable -> async::Task<void> {
    auto ended = co_await build_web_router(std::move(listener), std::move(ready), std::move(config), std::move(web_root),
                                           std::move(grants), std::move(hooks), std::move(shutdown));
    if (!ended) TLOG_ERROR(kTarget, "[web-api] desktop loopback server stopped: {}", ended.error().full_text());
  };
  async::spawn(ex, std::move(server));

  auto started = co_await ready_rx.receive();
  // No value at all means the sender went away unused; a value holding an error, checked next, is
  // a failure the server reported itself.
  if (!started) co_return fail("desktop loopback server exited before becoming ready");
  if (!*started) co_return fail(started->error());
  co_return out;
}

}  // namespace tarvo::web_api
