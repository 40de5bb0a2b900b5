#include "desktop_host/desktop_run.h"

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "common/async/runtime.h"
#include "desktop_host/app_menu.h"
#include "desktop_host/desktop_commands.h"
#include "desktop_host/desktop_setup.h"
#include "desktop_host/skill_share_deep_link.h"
#include "desktop_host/start_failure_dialog.h"
#include "startup/data_home_owner.h"
#include "startup/host_start.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/gtk_desktop_shell.h"
#include "platform/headless_desktop_shell.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "storage/tarvo_home.h"

namespace tarvo::desktop_host {

namespace {

constexpr const char* kTarget = "app_lib::desktop";

// What the setup's first steps hand to the UI thread; `done` is set last.
struct PreparedSetup {
  DesktopStates states;
  Status status;
  std::optional<std::string> fatal;
  std::atomic<bool> done{false};
  std::atomic<platform::desktop::DesktopShell*> app{nullptr};
};

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* tarvo-app: https:; "
    "frame-src http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "img-src 'self' data: blob: http://127.0.0.1:* tarvo-app: https:; "
    "font-src 'self' data:; worker-src 'self' blob:; media-src 'self' data: blob:";

// The built front end's folder: TARVO_DESKTOP_WEB_DIST, else "web" beside the program, else the tree's
// dist/ (for a program built without the packed front end).
std::filesystem::path web_dist_dir() {
  if (auto named = platform::env_var("TARVO_DESKTOP_WEB_DIST"); named && !named->empty()) return *named;
  auto exe = platform::current_executable();
  const auto dir = exe ? exe->parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir / "web" / "index.html", ec)) return dir / "web";
  return dir.parent_path() / "dist";
}

// A window when a display is there, else the display-less shell (the program still serves its API).
std::unique_ptr<platform::desktop::DesktopShell> make_shell() {
  const bool display =
      platform::env_var("DISPLAY").has_value() || platform::env_var("WAYLAND_DISPLAY").has_value();
  if (display) {
    // A folder named for the run (tests) wins over the front end packed into the program.
    const auto named = platform::env_var("TARVO_DESKTOP_WEB_DIST");
    const bool packed = !named || named->empty();
    platform::desktop::GtkShellOptions options{web_dist_dir(), kContentSecurityPolicy, "Tarvo", TARVO_VERSION,
                                               packed};
    auto gtk = platform::desktop::make_gtk_desktop_shell(std::move(options));
    if (gtk) return std::move(*gtk);
    TLOG_WARN(kTarget, "[desktop] no window: {}", gtk.error().full_text());
  }
  return std::make_unique<platform::desktop::HeadlessDesktopShell>();
}

}  // namespace

std::string read_saved_log_level(const std::filesystem::path& global_dir) {
  return std::string(logging::level_name(startup::saved_log_level(global_dir)));
}

int desktop_run(const std::vector<std::string>& args, DesktopServerStart start_server) {
  platform::desktop::prepare_web_view_environment();  // before the first thread
  // A peer that closes its end early (a later start, a browser, an IM platform) must never end the program:
  // writes to it fail with EPIPE instead. Children start with the default again.
  std::signal(SIGPIPE, SIG_IGN);
  if (!startup::start_host_logging_or_report("desktop")) return 1;
  const auto vostrand = platform::user_profile_dir() / ".vostrand";

  async::Runtime* runtime = nullptr;
  try {
    runtime = &async::Runtime::global();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[desktop] the application context failed during creation: %s\n", e.what());
    return 101;
  }
  const async::Executor executor = runtime->executor();
  // SIGINT and SIGTERM end the program as the tray's quit does, also while it is still starting.
  auto shell_to_stop = std::make_shared<std::atomic<platform::desktop::DesktopShell*>>(nullptr);
  auto stop_asked = std::make_shared<std::atomic<bool>>(false);
  boost::asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  stop_signals.async_wait([shell_to_stop, stop_asked](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop_asked->store(true);
    if (auto* shell = shell_to_stop->load()) shell->exit(0);
  });

  // A later start hands its command line to the running instance and ends.
  auto single = platform::acquire_single_instance(vostrand / "tarvo.lock", vostrand / "tarvo.sock", args);
  if (!single) {
    TLOG_ERROR(kTarget, "[desktop] single-instance check failed: {}", single.error().full_text());
    logging::flush_logs();
    const std::string text = single_instance_failed_text(vostrand, single.error().full_text());
    std::fprintf(stderr, "[desktop] single-instance check failed: %s\n", text.c_str());
    std::fflush(stderr);
    show_start_failure(setup_failed_message(), text);
    return 1;
  }
  if (!single->instance) {
    logging::flush_logs();
    return 0;
  }
  // The instance of this user, but the data home may be served by a console server: one owner per data home,
  // taken before the setup writes anything there. A home that cannot be found is the setup's to report.
  if (auto data_home = storage::try_data_home_dir()) {
    startup::DataHomeClaimRefusal refusal;
    if (auto owned = startup::claim_data_home(*data_home, &refusal); !owned) {
      const std::string text = owned.error().full_text();
      TLOG_ERROR(kTarget, "[desktop] failed to start: {}", text);
      logging::flush_logs();
      std::fprintf(stderr, "[desktop] failed to start: %s\n", text.c_str());
      std::fflush(stderr);
      // Started from a menu, nobody reads stderr: the refusal is shown in a window too. A later start while
      // it is shown is not this instance's to take (it would wait for an instance that never serves).
      single->instance.reset();
      show_start_failure(refusal.holder ? data_home_in_use_message(*data_home, *refusal.holder)
                                        : setup_failed_message(),
                         text);
      return 1;
    }
  }

  DesktopStates states;
  states.deep_links = std::make_shared<SkillShareDeepLinkState>();
  states.tasks = executor;
  SetupEnvironment env = SetupEnvironment::real(
      [start_server, executor](std::optional<std::filesystem::path> root) {
        return start_server(executor, root);
      },
      args);

  // The steps that need no window (folders, migrations, the web API) run on a thread of their own while
  // the window system and the web view start, so that neither waits for the other.
  auto prepared = std::make_shared<PreparedSetup>();
  {
    SetupEnvironment prepare_env = env;
    // A fatal step is reported by the UI thread, which ends the program in the one way it always does.
    prepare_env.fatal = [prepared](const std::string& message) { prepared->fatal = message; };
    std::thread([prepared, prepare_env]() mutable {
      prepared->status = desktop_setup_prepare(prepared->states, prepare_env);
      prepared->done.store(true);
      if (auto* ui = prepared->app.load()) ui->run_on_ui([] {});  // wakes the UI loop waiting for it
    }).detach();
  }

  auto shell = make_shell();
  states.app = shell.get();
  platform::desktop::DesktopShell* app = shell.get();
  shell_to_stop->store(app);
  if (stop_asked->load()) app->exit(0);
  // Calls of the page that come before the setup has ended are answered once it has.
  StartupCommandGate commands;
  app->set_command_handler([&states, &commands](const std::string& name, const nlohmann::json& call_args,
                                                platform::desktop::CommandReplyFn reply) {
    return commands.invoke(states, name, call_args, [reply](Result<nlohmann::ordered_json> answer) {
      if (answer) {
        reply(true, *answer);
      } else {
        reply(false, answer.error().message());
      }
    });
  });
  app->set_close_request_handler([app] { return on_main_window_close_requested(*app); });

  // The page loads while the web API starts.
  prepared->app.store(app);
  app->run_until([&prepared] { return prepared->done.load(); });
  if (!prepared->done.load()) {
    // Asked to end while starting: the loop's end is the program's end.
    const int status = app->run();
    logging::flush_logs();
    std::_Exit(status);
  }
  if (prepared->fatal) env.fatal(*prepared->fatal);
  Status setup = prepared->status;
  if (setup) {
    states.data_home = prepared->states.data_home;
    states.web_api = prepared->states.web_api;
    states.save_path_grants = prepared->states.save_path_grants;
    setup = desktop_setup_window(states, env);
  }
  if (!setup) {
    const std::string text = "Failed to setup app: " + setup.error().full_text();
    TLOG_ERROR(kTarget, "{}", text);
    logging::flush_logs();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    show_start_failure(setup_failed_message(), text);
    return 101;
  }
  commands.open(states);
  // Later starts are answered once the window and the deep-link path are ready; until then they wait.
  single->instance->serve([app, &states](std::vector<std::string> later_args) {
    app->run_on_ui([app, &states, later_args = std::move(later_args)] {
      nlohmann::json urls = nlohmann::json::array();
      for (const auto& a : later_args) {
        if (a.starts_with("tarvo:")) urls.push_back(a);
      }
      if (!urls.empty()) handle_open_url_event(*app, *states.deep_links, urls.dump());
      show_main_window(*app);
    });
  }, [](std::string why) { TLOG_WARN(kTarget, "[desktop] single-instance peer dropped: {}", why); });
  TLOG_INFO(kTarget, "[desktop] ready; web API at {}", states.web_api->base_url);
  const int status = app->run();
  logging::flush_logs();
  std::fflush(stderr);
  // The server and the runtime's tasks end with the process: the loop's end is the program's end.
  std::_Exit(status);
}

}  // namespace tarvo::desktop_host
