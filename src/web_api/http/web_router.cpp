#include "web_api/http/web_router.h"

#include "runtime/mcp/manager.h"

#include <csignal>
#include <memory>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_manager.h"
#include "common/async/idle_release.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "runtime/agent/task_notification_wake.h"
#include "runtime/network/probe.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/registry/tool_registry.h"
#include "storage/current_user_storage.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/lead_wake.h"
#include "web_api/api_core.h"
#include "web_api/bootstrap_endpoint.h"
#include "web_api/cloud/cloud_storage_routes.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/diagnostics/diagnostics_upload_routes.h"
#include "web_api/files/document_preview.h"
#include "web_api/files/file_routes.h"
#include "web_api/host_services.h"
#include "web_api/http/browser_event_socket.h"
#include "web_api/http/extractors.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/static_files.h"
#include "web_api/http/stream_texts.h"
#include "web_api/http/v1_router.h"
#include "web_api/managed_runtimes/runtime_update_checks.h"
#include "web_api/remote_access/remote_access_routes.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/server_idle_release.h"
#include "web_api/settings/power_assertion.h"
#include "web_api/share/conversation_share_routes.h"
#include "web_api/skills/skill_sync.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";

using StatePtr = std::shared_ptr<WebServerState>;

bool ascii_iequals(std::string_view a, std::string_view b) { return net::header_name_equals(a, b); }

// An outer route that another part of the API owns but that is not in this build yet.
async::Task<net::ServerResponse> unavailable(StatePtr state, net::ServerRequest request) {
  if (auto refused = refuse_disallowed_origin(*state, request.headers)) co_return std::move(*refused);
  co_return api_json_response(
      *state, request.headers,
      tl::unexpected(ApiError::with_status("this endpoint is not available in this build", "not_implemented", 501)));
}

net::RouteHandler bind_state(StatePtr state, WebRouterHooks::StateHandler handler) {
  if (!handler) handler = unavailable;
  return [state, handler](net::ServerRequest request) { return handler(state, std::move(request)); };
}

void must(Status s) {
  // The route table is fixed in code: a malformed entry is a programming error caught by the tests.
  if (!s) TLOG_ERROR(kTarget, "[web-api] route table: {}", s.error().full_text());
}

}  // namespace

bool is_allowed_host(const net::HttpHeaders& request_headers, const WebServerState& state) {
  auto host = request_headers.get("host");
  if (!host) return false;
  if (ascii_iequals(*host, state.config.bound_addr)) return true;
  if (state.config.remote_access && ascii_iequals(*host, state.config.remote_access->public_host)) return true;
  if (auto live = state.remote_access_snapshot(); live && ascii_iequals(*host, live->public_host)) return true;
  return false;
}

net::ServerResponse preflight_response(const WebAccessSettings& access, const net::HttpHeaders& request_headers) {
  if (is_allowed_origin(request_headers, access)) return cors_status_response(204, access, request_headers, {});
  return error_message_response(403, access, request_headers, "origin forbidden");
}

net::ServerResponse preflight_response(const WebServerState& state, const net::HttpHeaders& request_headers) {
  return preflight_response(state.config, request_headers);
}

Result<net::Router> build_outer_router(StatePtr state, const WebRouterHooks& given_hooks) {
  const WebRouterHooks hooks = with_remote_access_routes(given_hooks);
  net::Router router;
  auto preflight = [state](net::ServerRequest request) -> async::Task<net::ServerResponse> {
    co_return preflight_response(*state, request.headers);
  };

  must(router.route("/api/health", "GET", [state](net::ServerRequest request) -> async::Task<net::ServerResponse> {
    co_return get_health(*state, request.headers);
  }));
  must(router.route("/api/health", "OPTIONS", preflight));
  must(router.route("/api/v1/remote/session", "GET", bind_state(state, hooks.get_remote_session)));
  must(router.route("/api/v1/remote/session", "POST", bind_state(state, hooks.post_remote_session)));
  must(router.route("/api/v1/remote/session", "DELETE", bind_state(state, hooks.delete_remote_session)));
  must(router.route("/api/v1/channels/remote-access", "GET", bind_state(state, hooks.get_channels_remote_access)));
  must(router.route("/api/v1/channels/remote-access", "POST", bind_state(state, hooks.post_channels_remote_access)));
  must(
      router.route("/api/v1/channels/remote-access", "DELETE", bind_state(state, hooks.delete_channels_remote_access)));
  must(router.route("/api/v1/channels/remote-access", "OPTIONS", preflight));
  if (hooks.build_v1_router) {
    net::Router v1;
    hooks.build_v1_router(v1, state->config, state->api);
    if (auto s = router.nest("/api/v1", v1); !s) return fail(s.error().context("versioned route table"));
  } else {
    auto shares = hooks.conversation_shares ? hooks.conversation_shares
                                            : make_conversation_share_service(web_share_service_deps(
                                                  [api = std::weak_ptr<WebApiState>(state->api)] { return api.lock(); }));
    auto table = build_v1_router(state->config, std::move(shares));
    if (!table) return fail(table.error().context("versioned route table"));
    auto v1 = table->with_state(state);
    if (!v1) return fail(v1.error().context("versioned route table"));
    // The one matching tree: a v1 path that fits an outer route (/channels/remote-access) stays the outer one's.
    if (auto s = router.nest("/api/v1", *v1); !s) return fail(s.error().context("versioned route table"));
  }
  must(router.route("/api/file", "POST", bind_state(state, hooks.post_file ? hooks.post_file : WebRouterHooks::StateHandler(post_file))));
  must(router.route("/api/file", "OPTIONS", preflight));
  must(router.route("/api/events", "GET", [state](net::ServerRequest request) {
    return get_events(state, std::move(request));
  }));
  // The accepted encodings, all of the header's lines taken together.
  auto gzip_ok = [](const net::ServerRequest& request) {
    std::string joined;
    for (const auto& line : request.headers.get_all("accept-encoding")) joined += line + ",";
    return accepts_gzip(joined);
  };
  must(router.route("/", "GET", [state, gzip_ok](net::ServerRequest request) {
    return serve_web_file(state, std::string(), gzip_ok(request));
  }));
  must(router.route("/{*path}", "GET", [state, gzip_ok](net::ServerRequest request) -> async::Task<net::ServerResponse> {
    auto path = path_param(request, "path");
    if (!path) co_return rejection_response(path.error());
    const bool gzip = gzip_ok(request);
    co_return co_await serve_web_file(state, std::move(*path), gzip);
  }));

  // A page names the account it shows on every request: one left open on an account that has signed out,
  // or been followed by another, is refused before anything is read or done for it.
  router.layer([state](net::ServerRequest request, net::RouteNext next) -> async::Task<net::ServerResponse> {
    auto shown = request.headers.get(kAccountHeader);
    if (shown && state->event_owners && request.path.starts_with("/api/")) {
      const std::string page(*shown);
      const std::string now = co_await state->event_owners->signed_in();
      if (page != now) {
        {
          // The request is the page's account's, not the one signed in now.
          logging::LogAccountEntry theirs(std::make_shared<const std::string>(page == kSignedOutAccount ? "" : page));
          TLOG_INFO(kTarget, "[web-api] request of a page whose account is no longer signed in refused: {} {}",
                    request.method, request.path);
        }
        co_return api_json_response(*state, request.headers, tl::unexpected(account_changed_error()));
      }
    }
    co_return co_await next(std::move(request));
  });
  auto guard = hooks.remote_access_guard;
  router.layer([state, guard](net::ServerRequest request, net::RouteNext next) -> async::Task<net::ServerResponse> {
    if (guard) co_return co_await guard(state, std::move(request), std::move(next));
    co_return co_await next(std::move(request));
  });
  // Outermost: a request must name this server in Host, so a page on a DNS-rebound name reads nothing.
  router.layer([state](net::ServerRequest request, net::RouteNext next) -> async::Task<net::ServerResponse> {
    if (!is_allowed_host(request.headers, *state))
      co_return error_message_response(403, *state, request.headers, "host forbidden");
    co_return co_await next(std::move(request));
  });
  return router;
}

async::Task<void> shutdown_signal() {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  signals.add(SIGTERM, ec);
  if (ec) co_return;
  co_await signals.async_wait(boost::asio::use_awaitable_t<async::Executor>{});
}

std::function<async::Task<void>()> install_shutdown_signal(async::Executor executor) {
  auto signals = std::make_shared<boost::asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  const bool installed = !ec;
  return [signals, installed]() -> async::Task<void> {
    if (!installed) co_return;
    boost::system::error_code wait_ec;
    co_await signals->async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable_t<async::Executor>{}, wait_ec));
  };
}

async::Task<Result<std::shared_ptr<WebApiState>>> default_web_api_bootstrap(std::shared_ptr<SavePathGrants> grants,
                                                                            HostEventSender host_events) {
  auto state = co_await web_api_bootstrap(std::move(grants), std::move(host_events));
  if (!state) co_return fail(state.error().context("web API bootstrap failed"));
  co_return state;
}

namespace {

// The state's loops and timers run on the server's executor and reach into the state: they end with the
// server, so that neither the runtime nor the state outlives the other's tasks. A run in flight is not
// stopped here: it ends with its turn.
async::Task<void> stop_state_work(std::shared_ptr<WebApiState> state) {
  // The IM channels end first: their tasks answer chats through the state.
  co_await stop_all_platform_channels(state);
  if (host_services(*state).network_probe) co_await host_services(*state).network_probe->stop();
  co_await stop_auth_refresh(state);
  co_await stop_runtime_update_checks(state);
  co_await stop_diagnostics_auto_upload(state);
  if (auto periodic_sync = host_services(*state).periodic_sync) {
    periodic_sync->abort();
    (void)co_await periodic_sync->join();  // an aborted loop ends with the abort's error
  }
  co_await stop_scheduled_skill_sync(state);
  for (auto& loop : host_services(*state).agenda_loops) {
    loop.abort();
    (void)co_await loop.join();
  }
  if (agent_slots(*state).task_wake) co_await agent_slots(*state).task_wake->stop();
  if (run_slots(*state).pending_queue) co_await run_slots(*state).pending_queue->stop();
  co_await stop_agent_workers(state);
  if (auto preview_server = host_services(*state).preview_server) {
    // A graceful stop: requests in flight finish.
    auto& stop = document_preview_slot(*state).loopback_stop;
    if (stop) std::exchange(stop, std::nullopt)->send(true);
    (void)co_await preview_server->task.join();
  }
  // The machine may sleep again once the server has gone; the join waits for the worker thread.
  if (auto keep_awake = host_services(*state).power_assertion) {
    auto end = [keep_awake] { keep_awake->shutdown(); };
    (void)co_await async::run_blocking(std::move(end));
  }
}

}  // namespace

async::Task<Status> build_web_router(net::TcpListener listener, std::optional<ReadySender> ready, WebServerConfig config,
                                     std::optional<std::filesystem::path> web_root,
                                     std::shared_ptr<SavePathGrants> save_path_grants, WebRouterHooks hooks,
                                     std::function<async::Task<void>()> shutdown) {
  // The real address, so the port the system chose is what every handler sees.
  auto address = listener.local_address();
  if (!address) co_return fail(address.error());
  config.bound_addr = *address;

  // The first receiver goes at once: events sent while no page listens are held for nobody.
  auto [host_events, first_receiver] = make_host_event_broadcast(kHostEventCapacity);
  { auto dropped = std::move(first_receiver); }
  // Every event of a conversation or a run is marked with its account from the first one on; the account
  // is known once the state is built.
  auto event_owners = std::make_shared<EventOwners>();
  auto stream_texts = std::make_shared<StreamTexts>();
  host_events.set_stamp([event_owners, stream_texts](HostEvent& event) {
    event_owners->stamp(event);
    stream_texts->record(event);
  });

  // The application state; a failure to build it also goes to `ready`.
  auto bootstrap = hooks.bootstrap;
  if (!bootstrap) bootstrap = default_web_api_bootstrap;
  auto api = co_await bootstrap(save_path_grants, host_events);
  if (!api) {
    if (ready) ready->send(fail(api.error().message()));
    co_return fail(api.error());
  }
  std::shared_ptr<WebApiState> state_api = std::move(*api);
  if (auto user_storage = core(*state_api).user_storage) {
    std::weak_ptr<storage::CurrentUserStorage> weak_storage = user_storage;
    event_owners->set_account([weak_storage]() -> std::string {
      auto storage = weak_storage.lock();
      auto key = storage ? storage->current_user_key() : std::nullopt;
      return key ? storage::user_folder_name(*key) : std::string();
    });
  }
  // The account a page may act for is the one whose login is held (an expired one is nobody's).
  if (auto auth = core(*state_api).boot.auth) {
    std::weak_ptr<auth::AuthManager> weak_auth = auth;
    event_owners->set_signed_in(
        [weak_auth]() -> async::Task<std::string> {
          auto manager = weak_auth.lock();
          if (!manager) co_return std::string(kSignedOutAccount);
          const auto ids = co_await manager->current_account_ids();
          if (!ids) co_return std::string(kSignedOutAccount);
          co_return storage::user_folder_name(storage::UserKey{ids->first, ids->second});
        },
        [weak_auth]() -> std::uint64_t {
          auto manager = weak_auth.lock();
          return manager ? manager->credential_generation() : 0;
        });
  }

  // The lead's wake functions, the run handlers and the queue's dispatcher, then the pending queue restored.
  if (hooks.install_lead_wake_handlers) {
    co_await hooks.install_lead_wake_handlers(state_api);
  } else if (agent_slots(*state_api).agent_services) {
    co_await install_lead_wake_handlers(state_api, current_agent_services(*state_api));
  }
  install_run_handlers(*state_api);
  if (hooks.set_pending_dispatcher) {
    co_await hooks.set_pending_dispatcher(state_api);
  } else if (run_slots(*state_api).pending_queue) {
    std::shared_ptr<runtime::pending::PendingDispatcher> dispatcher = make_web_pending_dispatcher(state_api);
    co_await run_slots(*state_api).pending_queue->set_pending_dispatcher(std::move(dispatcher));
  }
  if (hooks.restore_pending_queue) {
    if (auto restored = co_await hooks.restore_pending_queue(state_api); !restored)
      TLOG_WARN(kTarget, "[web-api] failed to restore pending queue: {}", restored.error().full_text());
  }

  // The outer router over the built state; a broken route table ends the start.
  auto state = std::make_shared<WebServerState>(config, std::move(web_root), state_api, host_events);
  state->event_owners = event_owners;
  state->stream_texts = stream_texts;
  auto built = build_outer_router(state, hooks);
  if (!built) {
    TLOG_ERROR(kTarget, "[web-api] {}", built.error().full_text());
    if (ready) ready->send(fail(built.error().message()));
    co_return fail(built.error());
  }
  const auto router = std::make_shared<const net::Router>(std::move(*built));

  // Ready: the caller hears it, then the work waiting for readiness and the scheduled skill sync begin.
  TLOG_INFO(kTarget, "[web-api] listening on http://{}/api", state->config.bound_addr);
  if (ready) {
    ready->send(Status{});
    ready.reset();
  }
  if (core(*state_api).boot.start_after_ready) core(*state_api).boot.start_after_ready();
  auto sync_executor = co_await boost::asio::this_coro::executor;
  agent_slots(*state_api).agent_runtime_cache->idle_after = state->config.agent_runtime_idle;
  // Once no request and no run has come for a while, what the busy work left resident goes back.
  auto idle_release = make_server_idle_release(state_api);
  agent_slots(*state_api).agent_runtime_cache->idle_release = idle_release;
  auto sweeper = async::spawn(sync_executor, run_agent_runtime_sweeper(state_api));
  auto idle_watch = async::spawn(sync_executor, idle_release->run());

  // Background work: connectors restored as a deduplicated job, then the server's long-running tasks
  // (spawn_server_background_tasks in the programs).
  if (hooks.start_background_job) {
    auto restore = hooks.restore_connectors;
    auto task = [restore, state_api]() -> async::Task<void> {
      if (restore) co_await restore(state_api);
    };
    auto job = hooks.start_background_job(state_api, "connector-restore", "connector-restore", task);
    if (!job) TLOG_WARN(kTarget, "[web-api] failed to schedule connector restore: {}", job.error().message);
  } else if (hooks.restore_connectors) {
    // The hook registers the job itself and returns without waiting for it.
    co_await hooks.restore_connectors(state_api);
  }
  if (hooks.spawn_background_tasks) hooks.spawn_background_tasks(state_api);

  // Serve until the shutdown signal, then stop the state's own work.
  if (!shutdown) shutdown = shutdown_signal;
  net::HttpServerOptions server_options;
  const auto& limits = state->config.connection_limits;
  if (limits.head_timeout) server_options.head_timeout = *limits.head_timeout;
  if (limits.idle_timeout) server_options.idle_timeout = *limits.idle_timeout;
  if (limits.max_connections) server_options.max_connections = *limits.max_connections;
  // The API is the user's own: programs of other accounts on this machine are not served.
  server_options.own_account_peers_only = true;
  // A page's download of a cloud item has its cloud connection opening while the request is admitted.
  server_options.ahead_of_request = [router](std::string_view method, std::string_view target) {
    return cloud_item_ahead_of_request(*router, method, target);
  };
  // Every request marks the server busy (one relaxed addition) and goes on as the router's own.
  net::HttpHandler handler = [inner = router->handler(), idle_release](net::ServerRequest request) {
    idle_release->touch();
    return inner(std::move(request));
  };
  auto served = co_await net::serve_http(std::move(listener), std::move(handler), std::move(shutdown), server_options);
  sweeper.abort();
  (void)co_await sweeper.join();
  idle_watch.abort();
  (void)co_await idle_watch.join();
  co_await stop_state_work(state_api);
  if (auto after_stop = core(*state_api).boot.after_stop) {
    auto finish = [after_stop] {
      after_stop();
      return true;
    };
    (void)co_await async::run_blocking(std::move(finish));
  }
  co_return served;
}

}  // namespace tarvo::web_api
