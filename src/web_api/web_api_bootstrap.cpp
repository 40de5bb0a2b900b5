#include "web_api/web_api_bootstrap.h"

#include "web_api/account_owner.h"

#include <condition_variable>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_start.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/program_version.h"
#include "connector/im/shared/platform_descriptor.h"
#include "documents/office_pdf_converter.h"
#include "startup/data_home_setup.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/memory.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/task_notification_wake.h"
#include "runtime/chat/preprocess_records.h"
#include "runtime/employee/runner.h"
#include "runtime/managed_runtimes/cleanup.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/mcp/manager.h"
#include "runtime/network/probe.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/pending/pending_session_directory.h"
#include "documents/preview_capabilities.h"
#include "documents/resource_server.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/run/run_registry.h"
#include "runtime/tools/builtin_agent_tools.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/periodic_sync.h"
#include "server/diagnostics/diagnostics_upload.h"
#include "server/turn_host/runtime_event_host_adapter.h"
#include "storage/app_settings.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/data_version.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "storage/tarvo_home.h"
#include "storage/temp_sweep.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/development_environment.h"
#include "web_api/diagnostics/diagnostics_upload_routes.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/host_event_emitter.h"
#include "web_api/http/kept_notices.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_update_checks.h"
#include "web_api/mcp/mcp_routes.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/schedules/schedule_recovery.h"
#include "web_api/settings/power_assertion.h"
#include "web_api/startup_cleanup.h"
#include "web_api/files/document_preview.h"
#include "web_api/user_scope_activation.h"
#include "web_api/web_api_state.h"
#include "web_api/web_app_host.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

// The preview links end with a login that ended (a coroutine of its own: the handler's captures go first).
async::Task<void> revoke_preview_links(std::weak_ptr<documents::PreviewCapabilityRegistry> registry) {
  if (auto previews = registry.lock()) previews->revoke_all();
  co_return;
}


constexpr const char* kTarget = "app_lib::web_api";
constexpr auto kNetworkProbeTimeout = std::chrono::seconds(5);

// The start's sweep as the clean stop sees it: whether it had to walk the conversation folders, whether it
// began and ended, and the temporaries it found too young to remove.
struct YoungTemporaries {
  std::mutex mutex;
  std::condition_variable ended;
  bool walk_needed = true;
  bool began = false;
  bool finished = false;
  std::vector<storage::YoungTemporary> seen;
};
// How long a clean stop waits for a sweep still under way before it records no clean stop.
constexpr auto kStopWaitsForSweep = std::chrono::seconds(30);

}  // namespace

async::Task<Result<std::shared_ptr<WebApiState>>> web_api_bootstrap(
    std::shared_ptr<SavePathGrants> save_path_grants, HostEventSender host_events,
    WebApiBootstrapOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Uploads older than this are the previous process's; the file clock of the kernel is coarser than ours,
  // so the cut lies a little earlier.
  const fs::file_time_type started_at = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  // No TLS provider to install: the TLS layer of this build needs none.
  // The gateway sits below the runtime's tools: their catalog is plugged into it here.
  runtime::tools::install_builtin_tool_catalog();

  // The data home and the folders under it.
  auto data_home =
      std::make_shared<const fs::path>(options.data_home ? *options.data_home : storage::data_home_dir());
  const fs::path home = *data_home;
  // Every blocking step is a named function: g++ 12 destroys a closure temporary of a co_await twice.
  auto make_dirs = [home] { return startup::ensure_user_data_dirs(home); };
  if (auto dirs = co_await async::run_blocking(std::move(make_dirs)); !dirs) co_return fail(dirs.error());
  auto make_home = [home] { return storage::ensure_data_home(home, storage::TemporarySweep::Later); };
  if (auto ready = co_await async::run_blocking(std::move(make_home)); !ready) co_return fail(ready.error());
  // Taken before anything can write a run lock (the pending queue restarts runs before the server is
  // ready), so that this process, should it die, leaves no record behind.
  auto take_record = [home] { return take_clean_stop_record(home); };
  const bool stopped_cleanly = (co_await async::run_blocking(std::move(take_record))).value_or(false);

  // Without a cloud address sign-in and every cloud feature fail at once with a sentence naming the
  // variables.
  if (!auth::cloud_base_urls_configured())
    TLOG_WARN(kTarget,
              "[web-api] no cloud address is configured: set TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL "
              "(or run scripts/run-server.sh --local-cloud to try the program on the loopback cloud)");

  // The stored state: the master key, the data version and the global login store, then the global
  // settings and the development environment.
  struct Stored {
    std::shared_ptr<const storage::SecureStorage> master_key;
  };
  auto prepare_stored = [home] {
    clean_clipboard_temp_dir(home);
    // Before any export or share of this process can make its own.
    clean_staging_folders(home);
    documents::sweep_abandoned_office_scratch();
    storage::register_data_home_dir(home);
    Stored out;
    if (auto key = storage::load_master_key(home / "crypto"))
      out.master_key = *key;
    else
      TLOG_WARN(kTarget, "[web-api] SecureStorage unavailable: {}", key.error().full_text());
    storage::ensure_data_version(home, out.master_key.get());
    if (auto moved = startup::prepare_global_auth_store(home, home / "global"); !moved)
      TLOG_WARN(kTarget, "[web-api] cloud auth bootstrap warning: {}", moved.error().full_text());
    return out;
  };
  auto stored = co_await async::run_blocking(std::move(prepare_stored));
  if (!stored) co_return fail(stored.error());
  auto open_global = [home] {
    return std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(home / "global"));
  };
  auto global_store = co_await async::run_blocking(std::move(open_global));
  if (!global_store) co_return fail(global_store.error());
  auto dev_environment = [home] { load_dev_environment_at_start(home, is_beta_version()); };
  (void)co_await async::run_blocking(std::move(dev_environment));

  // The cloud login, restored, with the login-expired broadcast registered.
  auto auth_manager = co_await auth::start_auth_manager(*global_store, stored->master_key, home, "web-api");
  if (auth_manager) {
    auto expired = broadcast_auth_expired(host_events);
    co_await auth_manager->add_revoked_handler(std::move(expired));
  }

  // The user's storage scope, the root file store and the file manager.
  auto user_storage = std::make_shared<storage::CurrentUserStorage>(data_home);
  auto open_root = [home] { return storage::file_store::FileStore::open(home); };
  auto root_store = co_await async::run_blocking(std::move(open_root));
  if (!root_store) co_return fail(root_store.error());
  auto file_manager = std::make_shared<storage::FileManager>(home);

  // The loopback preview resource server.
  auto preview_registry = std::make_shared<documents::PreviewCapabilityRegistry>();
  // A preview link is the account's that was active when it was made, and serves only while it still is.
  preview_registry->set_owner_source([weak = std::weak_ptr<storage::CurrentUserStorage>(user_storage)] {
    auto users = weak.lock();
    return active_account_owner(users.get());
  });
  // An ended login (expired, revoked) ends its links as a sign-out does.
  if (auth_manager) {
    // Named first: a temporary with a destructor inside a co_await expression is not safe with this compiler.
    auth::RevokedHandler revoke =
        [weak = std::weak_ptr<documents::PreviewCapabilityRegistry>(preview_registry)](std::string) {
          return revoke_preview_links(weak);
        };
    co_await auth_manager->add_revoked_handler(std::move(revoke));
  }
  auto listener = net::TcpListener::bind(executor, options.preview_bind_address, 0, net::kDeepestListenQueue);
  if (!listener) co_return fail(listener.error());
  auto preview_server = std::make_shared<PreviewServerHandle>();
  preview_server->port = listener->port();
  auto [preview_stop, preview_stopped] = async::make_oneshot<bool>();
  preview_server->task = async::spawn(
      executor, [stopped = std::move(preview_stopped), listener = std::move(*listener), preview_registry]() mutable {
        return documents::run_preview_resource_server(std::move(stopped), std::move(listener),
                                                             preview_registry);
      });

  // The restored login's user scope.
  if (auth_manager) {
    auto account = co_await auth_manager->current_account_info();
    if (account.user && account.tenant) {
      const auto tenant_id = account.tenant->id;
      const auto user_id = account.user->id;
      auto activate = [=] {
        return run_user_scope_migrations(tenant_id, user_id, user_storage, file_manager, data_home);
      };
      auto activated = co_await async::run_blocking(std::move(activate));
      if (!activated)
        TLOG_WARN(kTarget, "[web-api] activate restored scope failed: {}", activated.error().full_text());
    }
  }

  // The store in use. What the previous process left behind is swept with it, but both sweeps read every
  // conversation folder, so they run once the server is ready (see start_after_ready below).
  std::shared_ptr<storage::file_store::FileStore> chosen =
      storage::resolve_file_store(*root_store, user_storage);

  // The agent runtime services and the host they report through.
  auto build_services = [user_storage] {
    return runtime::agent::build_agent_runtime_services(user_storage, runtime::tools::builtin_agent_tools());
  };
  auto services = co_await async::run_blocking(std::move(build_services));
  if (!services) co_return fail(services.error());
  auto agent_services = std::make_shared<runtime::agent::AgentServicesSlot>(*services);
  auto web_host = std::make_shared<WebAppHost>(host_events, user_storage, agent_services);

  // The network probe's own client, with the probe's timeout.
  net::HttpClientOptions probe_options;
  probe_options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNetworkProbeTimeout);
  auto probe = net::HttpClient::build(probe_options);
  if (!probe) co_return fail("network probe client: " + probe.error().message());
  auto network_probe_client = std::make_shared<net::HttpClient>(std::move(*probe));

  // The run registry, the runtime events fed to the page, and the pending queue in the account's folders.
  auto run_registry = std::make_shared<runtime::run::RuntimeRunRegistry>();
  runtime::events::EventBus event_bus = runtime::events::new_event_bus();
  auto runtime_event_sink =
      std::make_shared<server::turn_host::RuntimeEventHostAdapter>(make_host_event_emitter(host_events));
  runtime::events::subscribe_runtime_events(event_bus, runtime_event_sink);
  auto dir_resolver = std::make_shared<const storage::ConversationDirResolver>(home, user_storage);
  auto pending_queue = runtime::pending::PendingQueueManager::create(
      run_registry, event_bus, runtime::pending::account_pending_directory(dir_resolver), executor);
  // A chat whose platform answers each message through its own address gets one turn per queued message.
  pending_queue->set_answered_alone([](const runtime::events::PendingItem& item) {
    const auto* binding = std::get_if<runtime::events::output_binding::Im>(&item.output_binding);
    return binding && connector::im::shared::im_platform_descriptor(binding->platform).answers_each_message;
  });
  auto store_resolver = std::make_shared<StoreResolver>(StoreResolver{*root_store, user_storage});

  // The managed runtimes: where they are cached, and whether the user has them switched on.
  const fs::path cache_root =
      options.runtime_cache_root ? *options.runtime_cache_root : storage::managed_runtimes_cache_dir(home);
  if (!cache_root.is_absolute())
    co_return fail("runtime cache root must be absolute: " + cache_root.string());
  auto layout = runtime::managed_runtimes::ManagedRuntimeLayout::create(cache_root, options.runtime_bundle_id);
  if (!layout) co_return fail(layout.error().message());
  auto runtime_manager = std::make_shared<runtime::managed_runtimes::ManagedRuntimeManager>(
      *layout, runtime::managed_runtimes::runtime_manifest_config_from_env());
  const fs::path settings_root = store_resolver->file_store()->root();
  // The switch starts as the settings record says (which reads it as on), true when they cannot be read:
  // MCP servers then find the managed runtimes' folders first on their PATH.
  auto read_switch = [settings_root] {
    auto map = storage::read_app_settings_map(settings_root);
    if (!map) return true;
    return storage::app_settings_from_map(*map).managed_runtime_enabled;
  };
  const bool managed_enabled = (co_await async::run_blocking(std::move(read_switch))).value_or(true);

  // Keeping the machine awake for IM channels, as the active user's settings ask.
  auto keep_awake = std::make_shared<PowerAssertionState>();
  auto keep_awake_restore = [keep_awake, user_storage] { restore_keep_awake(*keep_awake, *user_storage); };
  (void)co_await async::run_blocking(std::move(keep_awake_restore));

  // The registry is checked against the builtin catalog; a disagreement is logged by the check.
  auto tool_registry = std::make_shared<runtime::registry::ToolRegistry>();
  if (Status built = co_await runtime::registry::build_tool_registry(tool_registry); !built)
    TLOG_ERROR(kTarget, "[web-api] tool registry: {}", built.error().full_text());

  // Whether the managed runtime's core is ready now.
  auto runtime_status = std::make_shared<ManagedRuntimeStatus>();
  auto ready_check = [layout = *layout] { return runtime::managed_runtimes::is_managed_runtime_ready(layout); };
  const bool core_ready = (co_await async::run_blocking(std::move(ready_check))).value_or(false);
  if (auto record = runtime_status->state.lock()) (*record)->core_ready = core_ready;

  // The state from everything built above.
  auto state = make_web_api_state(WebApiBootstrap{}, host_events);
  state->boot.data_home = home;
  state->boot.master_key = stored->master_key;
  state->boot.root_store = *root_store;
  state->boot.auth = auth_manager;
  state->boot.tool_registry = tool_registry;
  auto network_probe =
      runtime::network::NetworkProbe::create(*network_probe_client, make_host_event_emitter(host_events));
  // The sweeps read every conversation folder: they run once the server is ready instead of before it.
  // Only run locks and uploads older than this process and temporaries older than a minute go, so nothing
  // this process writes meanwhile is touched.
  // After a clean stop of the previous process no conversation folder holds a run lock or a temporary of
  // an interrupted write: those walks are left out, so such a start opens no conversation folder. A
  // temporary too young for the minute at this start's sweep is remembered, and a clean stop of this
  // process, when no writer of its own runs any more, removes it if it is still as it was: so a clean stop
  // leaves none behind, and a stop that is not clean makes the next start walk them all again.
  auto young = std::make_shared<YoungTemporaries>();
  young->walk_needed = !stopped_cleanly;
  state->boot.start_after_ready = [home, started_at, chosen, root = *root_store, stopped_cleanly,
                                   runtimes = *layout, done = state->boot.after_ready_done, young,
                                   pages = make_host_event_emitter(host_events)] {
    async::spawn(async::Runtime::global().executor(),
                 [home, started_at, chosen, root, stopped_cleanly, runtimes, done, young,
                  pages]() -> async::Task<void> {
                   {
                     std::lock_guard hold(young->mutex);
                     young->began = true;
                   }
                   auto uploads = [home, started_at, open = std::vector{chosen, root}] {
                     std::vector<fs::path> removed;
                     (void)clean_orphaned_uploads(home, started_at, open, &removed);
                     return removed;
                   };
                   // A page kept over the restart may show one of them as a chip: it is told, also when its
                   // socket opens later, and drops it.
                   if (auto removed = co_await async::run_blocking(std::move(uploads)); removed && !removed->empty()) {
                     nlohmann::json paths = nlohmann::json::array();
                     for (const auto& path : *removed) paths.push_back(path.string());
                     nlohmann::json payload{{"paths", std::move(paths)}};
                     keep_notice_for_new_sockets(HostEvent{kUploadsRemovedEvent, payload});
                     (void)pages->emit(kUploadsRemovedEvent, std::move(payload));
                   }
                   if (!stopped_cleanly) {
                     auto locks = [chosen, started_at] {
                       return clean_orphaned_run_locks(chosen->root(), chosen->session_id(),
                                                       std::chrono::system_clock::now(), started_at);
                     };
                     (void)co_await async::run_blocking(std::move(locks));
                   }
                   // The last of them: what the walks over every conversation folder freed goes back to the
                   // system, and so do the code and data pages only the start ran, so a server that now idles
                   // does not keep them resident.
                   auto sweep = [home, runtimes, stopped_cleanly, young] {
                     const auto now = fs::file_time_type::clock::now();
                     std::vector<storage::YoungTemporary> left;
                     auto swept = storage::sweep_atomic_temporaries(home, std::chrono::minutes(1), now,
                                                                    !stopped_cleanly, &left);
                     {
                       std::lock_guard hold(young->mutex);
                       young->seen = std::move(left);
                       young->finished = true;
                     }
                     young->ended.notify_all();
                     swept += runtime::managed_runtimes::sweep_install_record_temporaries(
                         runtimes, std::chrono::minutes(1), now);
                     swept += storage::sweep_log_temporaries(server::diagnostics::default_diagnostics_sources().log_root);
                     platform::return_free_memory();
                     platform::trim_working_set();
                     return swept;
                   };
                   (void)co_await async::run_blocking(std::move(sweep));
                   done->store(true);
                 });
    // The long-running tasks (probe, update checks, diagnostics, periodic sync, agenda runner, employee
    // scheduler, skill sync) are started by spawn_server_background_tasks in their fixed order.
  };
  // Every write has ended: the stores record their folders and index as settled, so that the next start
  // reads neither whatever this session made or removed.
  // A stop whose start still had the conversation folders to walk and did not walk them all records no clean
  // stop: the next start walks them again.
  state->boot.after_stop = [home, root = *root_store, user_storage, young] {
    for (const auto& store : {root, user_storage->file_store()}) {
      if (!store) continue;
      if (auto settled = store->settle_at_stop(); !settled)
        TLOG_DEBUG(kTarget, "Cannot settle the store at {}: {}", store->root().string(), settled.error().message());
    }
    {
      std::unique_lock hold(young->mutex);
      if (young->began) young->ended.wait_for(hold, kStopWaitsForSweep, [&] { return young->finished; });
      if (young->walk_needed && !young->finished) return;
      (void)storage::remove_unchanged_temporaries(young->seen);
      young->seen.clear();
    }
    record_clean_stop(home);
  };
  state->data_home = data_home;
  conversation_slots(*state).autocompact_threshold_override = runtime::chat::autocompact_threshold_override();
  state->user_storage = user_storage;
  state->file_manager = file_manager;
  state->preview_registry = preview_registry;
  state->preview_server = preview_server;
  document_preview_slot(*state).loopback_stop.emplace(std::move(preview_stop));
  state->store_resolver = store_resolver;
  state->runtime_manager = runtime_manager;
  state->runtime_status = runtime_status;
  state->managed_runtime_enabled->store(managed_enabled);
  state->agent_services = agent_services;
  state->web_host = web_host;
  state->runtime_event_sink = runtime_event_sink;
  state->event_bus = event_bus;
  state->run_registry = run_registry;
  state->pending_queue = pending_queue;
  state->network_probe_client = network_probe_client;
  state->network_probe = network_probe;
  state->runtime_resolver = runtime::managed_runtimes::make_bundle_runtime_resolver(runtime_manager->bundle_dir());
  state->power_assertion = keep_awake;
  state->save_path_grants = std::move(save_path_grants);
  state->mcp_servers = std::make_shared<runtime::mcp::McpServerManager>(tool_registry);
  // The page follows each server's status as it changes, also when a call stopped its server.
  state->mcp_servers->set_status_observer([host_events](const runtime::mcp::McpServerInfo& info) {
    host_events.emit("mcp:status", runtime::mcp::mcp_server_info_json(info));
  });
  state->task_wake = runtime::agent::TaskNotificationWake::create(executor, {});
  state->build_agent_runtime = default_agent_runtime_builder();
  // The manager starts empty: the connector restore job lists the account's servers, each "configured"
  // until the user connects it.
  co_return state;
}

// Not a coroutine: g++ 12 destroys a defaulted argument of a coroutine twice.
async::Task<Result<std::shared_ptr<WebApiState>>> web_api_bootstrap(
    std::shared_ptr<SavePathGrants> save_path_grants, HostEventSender host_events) {
  WebApiBootstrapOptions options;
  return web_api_bootstrap(std::move(save_path_grants), std::move(host_events), std::move(options));
}

}  // namespace tarvo::web_api
