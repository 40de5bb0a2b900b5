#pragma once
// The web API server's start and serving: build_web_router prepares the application state in a fixed
// order, builds the outer router (health, remote access, the nested /api/v1 routes, /api/file, the event
// socket and the static front end), reports readiness and serves until the shutdown signal. Steps whose
// owners live elsewhere are slots in WebRouterHooks, filled by the code that owns them.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/oneshot_sender.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_server.h"
#include "net/router.h"
#include "server/cloud_storage/save_authorization.h"
#include "web_api/http/api_error.h"
#include "web_api/share/conversation_share_service.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// The desktop's table of save paths the user authorised (shared with its desktop command): the process's
// one save-location authorization registry.
struct SavePathGrants : server::cloud_storage::SaveAuthorizationRegistry {
  using SaveAuthorizationRegistry::SaveAuthorizationRegistry;
};

using ReadySender = async::OneshotSender<Status>;

struct WebRouterHooks {
  // Builds the application state; the default runs the start-up preparation of the stored state and
  // registers the login-expired broadcast.
  std::function<async::Task<Result<std::shared_ptr<WebApiState>>>(std::shared_ptr<SavePathGrants>, HostEventSender)>
      bootstrap;
  std::function<async::Task<void>(std::shared_ptr<WebApiState>)> install_lead_wake_handlers;
  std::function<async::Task<void>(std::shared_ptr<WebApiState>)> set_pending_dispatcher;
  std::function<async::Task<Status>(std::shared_ptr<WebApiState>)> restore_pending_queue;
  // Replaces the versioned table mounted under /api/v1 (it must not define /remote/session or
  // /channels/remote-access); without it the full table of build_v1_router is mounted.
  std::function<void(net::Router&, WebServerConfig, std::shared_ptr<WebApiState>)> build_v1_router;
  // The service behind the conversation-share routes; none: the real one over the application state.
  std::shared_ptr<ConversationShareService> conversation_shares;
  // Starts a deduplicated background job and answers its record.
  std::function<ApiResult<nlohmann::json>(std::shared_ptr<WebApiState>, std::string kind, std::string key,
                                          std::function<async::Task<void>()> task)>
      start_background_job;
  // The task of the "connector-restore" job; without start_background_job, the whole job, which
  // registers its record and returns without waiting for its work.
  std::function<async::Task<void>(std::shared_ptr<WebApiState>)> restore_connectors;
  std::function<void(std::shared_ptr<WebApiState>)> spawn_background_tasks;
  // Handlers of the outer routes that other parts of the API own; each gets the shared state.
  using StateHandler = std::function<async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>, net::ServerRequest)>;
  StateHandler post_file;
  StateHandler get_remote_session, post_remote_session, delete_remote_session;
  StateHandler get_channels_remote_access, post_channels_remote_access, delete_channels_remote_access;
  // Runs before every route, after the Host check; a pass-through by default.
  std::function<async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>, net::ServerRequest, net::RouteNext)>
      remote_access_guard;
};

// Resolves when SIGINT or SIGTERM arrives (at once when the handlers cannot be installed).
async::Task<void> shutdown_signal();
// The same, with the handlers installed now: a signal that arrives before serving starts is kept and ends
// serving as soon as it begins.
std::function<async::Task<void>()> install_shutdown_signal(async::Executor executor);

// Runs the start-up steps and serves on `listener` until `shutdown` completes. Success after a graceful
// shutdown; otherwise the error that ended start-up or serving (a bootstrap failure also goes to `ready`
// with its outermost message only).
async::Task<Status> build_web_router(net::TcpListener listener, std::optional<ReadySender> ready, WebServerConfig config,
                                     std::optional<std::filesystem::path> web_root,
                                     std::shared_ptr<SavePathGrants> save_path_grants, WebRouterHooks hooks,
                                     std::function<async::Task<void>()> shutdown);

// The outer router over a built state, for callers that serve it themselves. Fails when the route table is
// broken (a path or a method bound twice, conflicting patterns).
Result<net::Router> build_outer_router(std::shared_ptr<WebServerState> state, const WebRouterHooks& hooks);

// 204 with the CORS headers for an allowed Origin, else 403 "origin forbidden".
net::ServerResponse preflight_response(const WebServerState& state, const net::HttpHeaders& request_headers);
net::ServerResponse preflight_response(const WebAccessSettings& access, const net::HttpHeaders& request_headers);

// Whether the Host header names this server: the bound loopback address, or the public host of the
// configured or live remote access (host names ASCII case-insensitive).
bool is_allowed_host(const net::HttpHeaders& request_headers, const WebServerState& state);

// The application state of web_api_bootstrap, its failure wrapped as the start's.
async::Task<Result<std::shared_ptr<WebApiState>>> default_web_api_bootstrap(std::shared_ptr<SavePathGrants> grants,
                                                                            HostEventSender host_events);

}  // namespace tarvo::web_api
