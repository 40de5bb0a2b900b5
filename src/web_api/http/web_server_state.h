#pragma once
// The one state value every handler and middleware of the web API receives: the server's configuration,
// the web root, the application state, the host event sender and the live remote-access state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/async/async_mutex.h"
#include "platform/process.h"
#include "web_api/http/event_owners.h"
#include "web_api/http/stream_texts.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::runtime::mcp {
class McpServerManager;
}
namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeResolver;
}
namespace tarvo::runtime {
namespace pending { class PendingQueueManager; }
}

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

struct WebApiState;

// The live (or configured) remote access: a public HTTPS origin that a tunnel forwards to the loopback port.
struct RemoteAccessState {
  std::string public_origin;  // "https://host" or "https://host:port"
  std::string public_host;    // "host" or "host:port"
  std::string pairing_token;
  bool cloudflare_access_protected = false;
};

// Overrides of the HTTP server's own connection limits; unset keeps the server's defaults.
struct ConnectionLimitOverrides {
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::size_t> max_connections;
  // How long an event socket may hear nothing from its browser (a Ping goes out halfway) before it is dropped.
  std::optional<std::chrono::milliseconds> event_socket_idle_timeout;
};

struct WebServerConfig {
  std::string web_origin;  // the front end's origin that may call the API
  std::optional<RemoteAccessState> remote_access;
  std::string bound_addr;  // "127.0.0.1:51234": the listener's real address once the server runs
  // How long a conversation's agent runtime that nothing uses stays built (TARVO_AGENT_RUNTIME_IDLE_SECONDS).
  std::chrono::milliseconds agent_runtime_idle = std::chrono::minutes(5);
  ConnectionLimitOverrides connection_limits;
};
// What the origin checks read; the routes that do not see the server state hold a copy.
using WebAccessSettings = WebServerConfig;

struct PairingAttempts {
  std::uint8_t failures = 0;
  std::chrono::steady_clock::time_point window_start;
};

struct QuickTunnel {
  std::optional<platform::Child> process;
  std::string public_origin;
};

struct WebServerState {
  WebServerState(WebServerConfig config, std::optional<std::filesystem::path> web_root,
                 std::shared_ptr<WebApiState> api, HostEventSender host_events)
      : config(std::move(config)),
        web_root(std::move(web_root)),
        api(std::move(api)),
        host_events(std::move(host_events)),
        remote_access(this->config.remote_access) {}

  WebServerConfig config;
  std::optional<std::filesystem::path> web_root;
  std::shared_ptr<WebApiState> api;
  HostEventSender host_events;
  // Whose events each socket may forward (the broadcast marks them as they are sent).
  std::shared_ptr<EventOwners> event_owners = std::make_shared<EventOwners>();
  // What each running answer has streamed so far, for the sockets that open mid-answer.
  std::shared_ptr<StreamTexts> stream_texts = std::make_shared<StreamTexts>();

  std::mutex remote_sessions_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> remote_sessions;
  std::mutex pairing_attempts_mutex;
  std::map<std::string, PairingAttempts> pairing_attempts;

  mutable std::shared_mutex remote_access_mutex;
  std::optional<RemoteAccessState> remote_access;

  async::AsyncMutex quick_tunnel_mutex;
  std::optional<QuickTunnel> quick_tunnel;
  std::atomic<bool> remote_access_starting{false};

  // A copy of the live remote-access state taken under its read lock.
  std::optional<RemoteAccessState> remote_access_snapshot() const {
    std::shared_lock lock(remote_access_mutex);
    return remote_access;
  }
};

}  // namespace tarvo::web_api
