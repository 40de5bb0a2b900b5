#include "app/web_api_main.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <malloc.h>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/runtime_end.h"
#include "storage/message_writes_end.h"
#include "common/async/task.h"
#include "common/digits.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "common/web_url.h"
#include "startup/data_home_owner.h"
#include "startup/host_start.h"
#include "llm/gate_log.h"
#include "logging/logging.h"
#include "net/http_server.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "storage/tarvo_home.h"
#include "web_api/remote_access/remote_access_config.h"
#include "web_api/channels/connector_restore.h"
#include "web_api/runs/pending_routes.h"
#include "web_api/server_background_tasks.h"
#include "web_api/http/web_router.h"

namespace tarvo::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr std::uint16_t kDefaultPort = 18891;
constexpr const char* kDefaultWebOrigin = "http://127.0.0.1:5173";
constexpr const char* kBindAddress = "127.0.0.1";
constexpr int kBacklog = net::kDeepestListenQueue;

// A text setting: set and UTF-8, else none (unset and not-UTF-8 are treated alike by the text settings).
std::optional<std::string> text_setting(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A positive decimal count, or none when unset; anything else fails with the variable's name.
Result<std::optional<std::uint64_t>> positive_setting(const EnvLookup& env, const std::string& name) {
  auto text = text_setting(env, name);
  if (!text) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  bool ok = !text->empty() && text->size() <= 12;
  for (char c : *text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || value == 0) return fail(name + " must be a positive whole number");
  return std::optional<std::uint64_t>(value);
}

// The server's connection limits, for deployments (and tests) that need other values than its defaults.
Result<web_api::ConnectionLimitOverrides> read_connection_limits(const EnvLookup& env) {
  web_api::ConnectionLimitOverrides limits;
  auto head = positive_setting(env, "TARVO_WEB_API_HEAD_TIMEOUT_MS");
  if (!head) return fail(head.error());
  if (*head) limits.head_timeout = std::chrono::milliseconds(**head);
  auto idle = positive_setting(env, "TARVO_WEB_API_IDLE_TIMEOUT_MS");
  if (!idle) return fail(idle.error());
  if (*idle) limits.idle_timeout = std::chrono::milliseconds(**idle);
  auto cap = positive_setting(env, "TARVO_WEB_API_MAX_CONNECTIONS");
  if (!cap) return fail(cap.error());
  if (*cap) limits.max_connections = static_cast<std::size_t>(**cap);
  auto event_idle = positive_setting(env, "TARVO_WEB_API_EVENT_IDLE_TIMEOUT_MS");
  if (!event_idle) return fail(event_idle.error());
  if (*event_idle) limits.event_socket_idle_timeout = std::chrono::milliseconds(**event_idle);
  return limits;
}

Result<std::optional<web_api::RemoteAccessConfig>> read_remote_access(const EnvLookup& env) {
  auto enabled = parse_env_flag(env, "TARVO_REMOTE_ACCESS_ENABLED", false);
  if (!enabled) return fail(enabled.error());
  // Off: the remote variables are not even read, so leftovers in them do no harm.
  if (!*enabled) return std::optional<web_api::RemoteAccessConfig>();
  auto public_origin = text_setting(env, "TARVO_REMOTE_PUBLIC_ORIGIN");
  if (!public_origin) return fail("TARVO_REMOTE_PUBLIC_ORIGIN is required when remote access is enabled");
  auto pairing_token = text_setting(env, "TARVO_REMOTE_PAIRING_TOKEN");
  if (!pairing_token) return fail("TARVO_REMOTE_PAIRING_TOKEN is required when remote access is enabled");
  auto require_access = parse_env_flag(env, "TARVO_REMOTE_REQUIRE_ACCESS", true);
  if (!require_access) return fail(require_access.error());
  auto config = web_api::validate_remote_access_config(*public_origin, *pairing_token, *require_access);
  if (!config) return fail(config.error());
  return std::optional<web_api::RemoteAccessConfig>(std::move(*config));
}

Result<std::optional<fs::path>> read_web_root(const EnvLookup& env, bool remote_access) {
  // A path as the system gives it: no UTF-8 requirement.
  auto raw = env("TARVO_WEB_ROOT");
  if (!raw) {
    if (remote_access) return fail("TARVO_WEB_ROOT is required when remote access is enabled");
    return std::optional<fs::path>();
  }
  fs::path root(*raw);
  std::error_code ec;
  // Links are followed; a folder named index.html is no front end.
  if (!fs::is_regular_file(fs::status(root / "index.html", ec)))
    return fail("TARVO_WEB_ROOT must contain index.html");
  return std::optional<fs::path>(std::move(root));
}

// The configured port back from "127.0.0.1:<port>".
std::optional<std::uint16_t> port_of(const std::string& bound_addr) {
  const auto colon = bound_addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::uint16_t port = 0;
  const char* first = bound_addr.data() + colon + 1;
  const char* last = bound_addr.data() + bound_addr.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last) return std::nullopt;
  return port;
}

using Bootstrap = decltype(web_api::WebRouterHooks::bootstrap);

// The stored-state preparation reads whole indexes and records; what it freed stays in the heap unless
// handed back, and a server that then idles would keep it for good.
async::Task<Result<std::shared_ptr<web_api::WebApiState>>> bootstrap_then_trim(
    Bootstrap inner, std::shared_ptr<web_api::SavePathGrants> grants, web_api::HostEventSender events) {
  auto state = co_await inner(std::move(grants), std::move(events));
  (void)co_await async::run_blocking([] { return ::malloc_trim(0); });  // nothing to trim is no failure
  co_return state;
}

web_api::WebRouterHooks console_hooks() {
  web_api::WebRouterHooks hooks;
  // The messages that waited in their conversation's queue when the last process ended.
  hooks.restore_pending_queue = web_api::restore_web_pending_queue;
  // MCP servers, channels and waiting queues come back as the "connector-restore" job.
  hooks.restore_connectors = web_api::start_connector_restore_job;
  // The server's long-running work, in its fixed order, once the connector restore is scheduled.
  hooks.spawn_background_tasks = web_api::spawn_server_background_tasks;
  Bootstrap inner = hooks.bootstrap ? hooks.bootstrap : Bootstrap(web_api::default_web_api_bootstrap);
  hooks.bootstrap = [inner](std::shared_ptr<web_api::SavePathGrants> grants,
                            web_api::HostEventSender events) {
    return bootstrap_then_trim(inner, std::move(grants), std::move(events));
  };
  return hooks;
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) { return platform::env_var_bytes(name); };
}

Result<bool> parse_env_flag(const EnvLookup& env, const std::string& name, bool default_value) {
  auto raw = env(name);
  if (!raw) return default_value;
  if (!unicode::is_valid_utf8(*raw))
    return fail("environment variable was not valid unicode: " + debug_quoted(*raw));
  const std::string value = unicode::ascii_lower(unicode::trim(*raw));
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  if (value == "0" || value == "false" || value == "no" || value == "off") return false;
  return fail(name + " must be a boolean flag");
}

Result<bool> parse_env_flag(const std::string& name, bool default_value) {
  return parse_env_flag(process_environment(), name, default_value);
}

Result<std::uint16_t> parse_web_api_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  const auto port = parse_unsigned<std::uint16_t>(*value);
  if (!port) return fail("TARVO_WEB_API_PORT must be a valid TCP port");
  return *port;
}

Status check_web_api_origin(const std::string& origin) {
  auto url = parse_web_url(origin);
  if (!url) return fail("TARVO_WEB_API_ORIGIN must be an absolute URL");
  // Port, path and query are not examined.
  if (url->scheme != "http" || url->host != "127.0.0.1")
    return fail("TARVO_WEB_API_ORIGIN must be a 127.0.0.1 HTTP origin");
  return {};
}

Result<StandaloneSettings> read_standalone_settings(const EnvLookup& env) {
  StandaloneSettings settings;
  auto port = parse_web_api_port(text_setting(env, "TARVO_WEB_API_PORT"));
  if (!port) return fail(port.error());
  settings.port = *port;

  // Handed on exactly as written: the server compares it with browsers' Origin headers unchanged.
  std::string origin = text_setting(env, "TARVO_WEB_API_ORIGIN").value_or(kDefaultWebOrigin);
  if (auto checked = check_web_api_origin(origin); !checked) return fail(checked.error());

  auto remote = read_remote_access(env);
  if (!remote) return fail(remote.error());

  auto limits = read_connection_limits(env);
  if (!limits) return fail(limits.error());
  settings.config.connection_limits = *limits;

  settings.config.web_origin = std::move(origin);
  settings.config.remote_access = std::move(*remote);
  settings.config.bound_addr = std::string(kBindAddress) + ":" + std::to_string(settings.port);
  if (auto idle = text_setting(env, "TARVO_AGENT_RUNTIME_IDLE_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(idle->c_str(), &end);
    if (end == idle->c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400.0)
      return fail("TARVO_AGENT_RUNTIME_IDLE_SECONDS must be a number of seconds above 0 and at most 86400");
    settings.config.agent_runtime_idle =
        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
  }

  auto web_root = read_web_root(env, settings.config.remote_access.has_value());
  if (!web_root) return fail(web_root.error());
  settings.web_root = std::move(*web_root);
  return settings;
}

// The try-out's start (scripts/run-server.sh) tells a port in use in these same words.
std::string port_in_use_text(std::uint16_t port) {
  return fmt::format("port {} of {} is already in use by another program (another console server?): stop it, "
                     "or choose a free port with TARVO_WEB_API_PORT",
                     port, kBindAddress);
}

async::Task<Status> serve_standalone_web_api(web_api::WebServerConfig config,
                                             std::optional<fs::path> web_root) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto port = port_of(config.bound_addr);
  if (!port) co_return fail("invalid bind address " + config.bound_addr);
  // Before the port opens, so an interrupt during the server's preparation still ends it cleanly.
  auto shutdown = web_api::install_shutdown_signal(executor);
  auto listener = net::TcpListener::bind(executor, kBindAddress, *port, kBacklog);
  if (!listener) {
    if (listener.error().os_code() == EADDRINUSE) co_return fail(port_in_use_text(*port));
    co_return fail(listener.error());
  }
  co_return co_await web_api::build_web_router(std::move(*listener), std::nullopt, std::move(config),
                                               std::move(web_root), nullptr, console_hooks(),
                                               std::move(shutdown));
}

Status run_standalone_web_api() {
  // Before anything is written: a second server on the same data home would write over the first one's stores.
  auto data_home = storage::try_data_home_dir();
  if (!data_home) return fail(data_home.error());
  if (auto owned = startup::claim_data_home(*data_home); !owned) return owned;
  // The profile's folder, not TARVO_HOME: the logs and the saved level stay with the user.
  const fs::path profile_root = platform::user_profile_dir() / ".vostrand";
  const fs::path logs = profile_root / "logs";
  // The program's logs are the user's alone: the profile's folder and its logs folder are private.
  for (const fs::path& dir : {profile_root, logs})
    if (auto made = storage::make_private_dir(dir); !made) return made;
  if (auto logging = logging::init_logging(logs); !logging) return logging;
  // Opening the store creates "global" and "global/auth"; an unreadable or unknown level is "info".
  logging::set_global_log_level(startup::saved_log_level(profile_root / "global"));

  auto settings = read_standalone_settings(process_environment());
  if (!settings) return fail(settings.error());

  async::Runtime* runtime = nullptr;
  try {
    // The runtime's own small I/O pool: every thread more costs each hand-over between threads a wake-up.
    runtime = &async::Runtime::global();
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().message(), e.code().value()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  Status served =
      async::block_on(runtime->executor(),
                      serve_standalone_web_api(std::move(settings->config), std::move(settings->web_root)));
  if (served) TLOG_INFO(kTarget, "[web-api] stopped");
  return served;
}

int web_api_main() {
  Status started = run_standalone_web_api();
  // A run still streaming when the signal came keeps handlers on the runtime's threads; they end here,
  // before the registries they reach are destroyed with the program's statics.
  async::stop_global_runtime();
  (void)storage::finish_message_writes();
  if (started) {
    llm::flush_gate_log();  // the writer gathers a stream's records for a moment: the last ones reach the file
    logging::flush_logs();
    return 0;
  }
  const std::string text = started.error().full_text();
  TLOG_ERROR(kTarget, "[web-api] failed to start: {}", text);
  logging::flush_logs();
  fmt::print(stderr, "[web-api] failed to start: {}\n", text);
  std::fflush(stderr);
  return 1;
}

}  // namespace tarvo::app
