#include "web_api_main.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "host_start.h"
#include "logging.h"
#include "net/host_port.h"
#include "web_api/web_router.h"

namespace tarvo {

namespace {

constexpr std::uint16_t kDefaultPort = 18891;
constexpr const char* kDefaultWebOrigin = "http://127.0.0.1:5173";

int report_failure(const std::string& reason) {
  TLOG_ERROR("app_lib::web_api", "[web-api] failed to start: {}", reason);
  std::fprintf(stderr, "[web-api] failed to start: %s\n", reason.c_str());
  log::flush_logs();
  return 1;
}

Result<std::uint16_t> configured_port() {
  const char* value = std::getenv("TARVO_WEB_API_PORT");
  if (!value) return kDefaultPort;
  auto port = net::parse_port(value);
  if (!port) return fail(std::string("invalid TARVO_WEB_API_PORT: ") + value);
  return *port;
}

}  // namespace

int web_api_main() {
  if (!start_host_logging_or_report("web-api")) return 1;
  auto port = configured_port();
  if (!port) return report_failure(port.error().message());

  web_api::WebServerConfig config;
  config.web_origin = kDefaultWebOrigin;
  std::optional<std::filesystem::path> web_root;
  if (const char* root = std::getenv("TARVO_WEB_ROOT"); root && *root) web_root = std::filesystem::path(root);

  auto& runtime = async::Runtime::global();
  runtime.start();
  // Before the port opens, so an interrupt during start-up still ends the program cleanly.
  auto shutdown = web_api::install_shutdown_signal(runtime.executor());
  auto listener = net::TcpListener::bind(runtime.executor(), "127.0.0.1", *port, 128);
  if (!listener) return report_failure("127.0.0.1:" + std::to_string(*port) + ": " + listener.error().message());
  config.bound_addr = "127.0.0.1:" + std::to_string(*port);

  Status served = async::block_on(
      runtime.executor(), web_api::build_web_router(std::move(*listener), std::nullopt, std::move(config),
                                                    std::move(web_root), nullptr, web_api::WebRouterHooks{},
                                                    std::move(shutdown)));
  if (!served) return report_failure(served.error().full_text());
  TLOG_INFO("app_lib::web_api", "[web-api] stopped");
  log::flush_logs();
  return 0;
}

}  // namespace tarvo
