/*
 * Takes the desktop program from a started process to a shown window in two halves. The prepare
 * half handles folders, migrations, cleanup and the web API without touching the shell, so
 * desktop_run can give it a thread of its own. The window half needs `states.app` and comes after
 * it, building menu, tray and window and then handing over the startup links. `DesktopStates`
 * carries the results, while `SetupEnvironment` supplies replaceable steps, with `real` binding
 * them to the actual system. A returned error ends the start, but migration failures are only
 * logged.
 */
#include "desktop_host/desktop_setup.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "startup/data_home_setup.h"
#include "desktop_host/app_menu.h"
#include "desktop_host/installer_migration.h"
#include "desktop_host/start_failure_dialog.h"
#include "desktop_host/startup_migrations.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "storage/tarvo_home.h"
#include "updater/install.h"
#include "updater/package_install.h"

namespace tarvo::desktop_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::desktop_setup";
// Three days: 3 * 86,400 s.
constexpr auto kLogMaxAge = std::chrono::seconds(259'200);

// An empty string counts as blank too, since nothing is found in it.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Returns nothing on purpose of control flow: a failed step leaves a warning behind and the caller
// goes on with the next one.
void warn_on_failure(const std::function<Status(const fs::path&)>& step, const fs::path& home,
                     const char* prefix) {
  // Calling an empty std::function would throw, so a step left unset is skipped.
  if (!step) return;
  if (auto s = step(home); !s) TLOG_WARN(kTarget, "{}{}", prefix, s.error().full_text());
}

// Holds at most 64 frames, innermost first. It allocates memory, so it serves the terminate path
// and not the signal handler.
std::string backtrace_text() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    // The names are null when their allocation fails; the "?" lines then still show how deep the
    // stack was.
    out += names ? names[i] : "?";
    out += '\n';
  }
  // The array and its strings are a single malloc block, so one free releases them all; freeing
  // null does nothing.
  std::free(names);
  return out;
}

void report_panic(const std::string& location, const std::string& message) {
  const std::string text = panic_report_text(location, message, backtrace_text());
  TLOG_ERROR(kTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  logging::flush_logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the log writer put the report down
}

// The placeholder message stays when no exception is active, as when a joinable std::thread is
// destroyed, or when the thrown type is none of those caught below.
void on_terminate() {
  std::string message = "<non-string panic>";
  if (auto current = std::current_exception()) {
    try {
      // Rethrowing is how the type of the current exception is found out; the catch clauses then
      // pick its text.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  report_panic("unknown", message);
  // Raises SIGABRT, which the installed hook also handles, so stderr shows a second, shorter
  // report after this one.
  std::abort();
}

extern "C" void on_crash_signal(int sig) {
  // Only async-signal-safe calls: the text is written straight to stderr.
  const char* head = sig == SIGSEGV ? "[PANIC] at unknown: SIGSEGV\nBacktrace:\n"
                                    : "[PANIC] at unknown: SIGABRT\nBacktrace:\n";
  (void)!::write(STDERR_FILENO, head, std::char_traits<char>::length(head));
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // With the default action back, the raised signal ends the process with its original signal
  // status. Left in place, this handler would be entered again and again. The signal is blocked
  // while the handler runs, so the raise takes effect on return.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

// Only names the folder; desktop_setup_prepare creates it. The legacy migrations ask here as well,
// so they read from that same folder.
Result<fs::path> legacy_app_data_dir_path() { return platform::local_app_data_dir() / "com.tarvo.app"; }

// Looks at the folder's direct entries only and returns the paths really removed. A missing or
// unreadable folder gives an empty list. `now` has to be on the file clock, as it is compared with
// last-write times.
std::vector<fs::path> cleanup_old_log_files(const fs::path& logs_dir, fs::file_time_type now) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return removed;
  const auto cutoff = now - kLogMaxAge;
  for (const auto& entry : it) {
    // Fresh for each entry, so one unreadable file does not keep the rest from being cleaned.
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    const auto modified = fs::last_write_time(entry.path(), e);
    // A file exactly at the limit stays: one last written 259,200 s ago is kept, one of 259,201 s
    // is removed.
    if (e || modified >= cutoff) continue;
    if (fs::remove(entry.path(), e) && !e) {
      std::fprintf(stderr, "Cleaned up old log file: %s\n", entry.path().c_str());
      removed.push_back(entry.path());
    }
  }
  return removed;
}

// Goes by name alone, with no age check, so it belongs before anything in this run writes such
// scripts to the folder.
std::size_t cleanup_stale_temp_scripts(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    const std::string name = entry.path().filename().string();
    // "code_a1.py" is removed; "code.py" and "my_code_1.py" stay.
    if (name.size() <= 4 || !name.starts_with("code_") || !name.ends_with(".py")) continue;
    if (fs::remove(entry.path(), e) && !e) ++count;
  }
  if (count > 0) std::fprintf(stderr, "Cleaned up %zu stale temp Python files\n", count);
  return count;
}

// The backtrace brings its own line ends; none is added after it.
std::string panic_report_text(const std::string& location, const std::string& message,
                              const std::string& backtrace) {
  return "[PANIC] at " + location + ": " + message + "\nBacktrace:\n" + backtrace;
}

void desktop_panic_hook_install() {
  std::set_terminate(on_terminate);  // the handler before is discarded, not chained
  // Zeroed flags keep a signal blocked during its own handler and the handler installed after a
  // delivery, which is why on_crash_signal resets it itself.
  struct sigaction sa {};
  sa.sa_handler = on_crash_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
}

// A blank name counts as absent, but a chosen one is returned untrimmed: "  " with "Dev" gives
// "Dev", while " App " keeps its spaces.
std::string main_window_title(const std::optional<std::string>& product_name,
                              const std::optional<std::string>& dev_app_name) {
  if (product_name && !blank(*product_name)) return *product_name;
  if (dev_app_name && !blank(*dev_app_name)) return *dev_app_name;
  return "Tarvo";
}

void prepare_main_window(platform::desktop::DesktopShell& app,
                         const std::optional<std::string>& product_name) {
  auto* w = app.main_window();
  if (!w) return;
  // Each step on its own: one failing does not keep the window from coming up.
  (void)w->set_title(main_window_title(product_name, platform::env_var("TARVO_DEV_APP_NAME")));
  (void)w->set_decorations(false);
  (void)w->show();
  (void)w->focus();
}

// Links go out in the order the environment lists them. A failed read costs only the links, not
// the start.
void deliver_startup_deep_links(DesktopStates& states, SetupEnvironment& env) {
  if (!env.startup_urls || !states.app || !states.deep_links) return;
  auto urls = env.startup_urls();
  if (!urls) {
    TLOG_WARN(kTarget, "[skill-share-deep-link] failed to read startup urls: {}", urls.error().full_text());
    return;
  }
  for (const auto& url : *urls) skill_share_deep_link_received(*states.app, *states.deep_links, url);
}

// Leaves `states.app` alone, which lets it run off the UI thread. An error return can leave
// `data_home` already set, so the states count only after success.
Status desktop_setup_prepare(DesktopStates& states, SetupEnvironment& env) {
  // 1. the legacy per-application folder
  auto legacy = env.legacy_app_data_dir();
  if (!legacy) return fail(legacy.error());
  {
    std::error_code ec;
    fs::create_directories(*legacy, ec);
    if (ec) return fail(Error::os("cannot create " + legacy->string() + ": " + ec.message(), ec.value()));
  }
  // 2, 3. the data home and its folders
  auto home = env.data_home();
  if (!home) {
    // `real`'s fatal exits the process, but desktop_run passes one that merely stores the message.
    // The return after each fatal call is what stops the setup then.
    env.fatal("Cannot determine home directory");
    return fail("Cannot determine home directory");
  }
  if (!env.ensure_user_data_dirs(*home)) {
    env.fatal("Failed to create ~/.vostrand dirs");
    return fail("Failed to create ~/.vostrand dirs");
  }
  if (!env.ensure_data_home(*home)) {
    env.fatal("Failed to create global dirs");
    return fail("Failed to create global dirs");
  }
  // 4 - 9. migrations of older installations; never stop the start
  if (env.installer_migration) env.installer_migration(*home);
  states.data_home = *home;
  warn_on_failure(env.cleanup_archived_legacy_roots, *home, "[setup] legacy-root archive GC warning: ");
  warn_on_failure(env.migrate_legacy_app_data, *home, "[setup] migration warning (non-fatal): ");
  warn_on_failure(env.migrate_legacy_conversations, *home,
                  "[setup] legacy conversation migration warning (non-fatal): ");
  warn_on_failure(env.migrate_message_shards, *home, "[setup] message shard migration warning (non-fatal): ");
  // 10 - 12
  if (env.install_panic_hook) env.install_panic_hook();
  (void)cleanup_old_log_files(*home / "logs", fs::file_time_type::clock::now());
  (void)cleanup_stale_temp_scripts(*home / "temp");
  // The program folder an update replaced is kept until this start, which no longer runs from it.
  updater::remove_previous_install(updater::program_install_target().install_dir);
  // 13 - 16. the web API, waited for without a limit
  auto resources = env.resource_dir();
  if (!resources) return fail(resources.error());
  std::optional<fs::path> web_root;
  // An error while checking counts as no folder, and the server is then started without a web
  // root.
  if (std::error_code ec; fs::is_directory(*resources / "web", ec)) web_root = *resources / "web";
  auto started = env.start_server(web_root);
  if (!started) return fail(started.error());
  // Both are filled only once the server has started, so after a successful prepare `web_api`
  // holds a value.
  states.save_path_grants = started->registry;
  states.web_api = started->config;
  return {};
}

// Expects a successful prepare before it.
Status desktop_setup_window(DesktopStates& states, SetupEnvironment& env) {
  // 17, 18. the menu and the tray in Chinese
  if (!states.app) return fail("the application has no window system");
  if (auto menu = build_app_menu(*states.app, "zh-CN"); !menu) return menu;
  platform::desktop::DesktopShell* app = states.app;
  // The handler keeps the bare pointer, so the shell must outlive it.
  app->set_app_menu_handler([app](const std::string& id) { on_app_menu_event(*app, id); });
  if (app->tray_available()) {
    // A missing notification area is tolerated, but failing to create the tray where one exists
    // ends the start.
    if (auto tray = create_tray(*app, "zh-CN"); !tray) return tray;
  } else {
    // No notification area (no session bus or no watcher): the program runs on without a tray.
    TLOG_WARN(kTarget, "[setup] no notification area: the tray icon is not shown");
  }
  // 19, 20
  prepare_main_window(*app, env.product_name);
  // Comes last, so a link arrives when menu, handlers and window have been set up.
  deliver_startup_deep_links(states, env);
  return {};
}

// Runs both halves in a row on the calling thread; desktop_run calls them separately instead.
Status desktop_setup_hook(DesktopStates& states, SetupEnvironment& env) {
  if (auto prepared = desktop_setup_prepare(states, env); !prepared) return prepared;
  return desktop_setup_window(states, env);
}

SetupEnvironment SetupEnvironment::real(
    std::function<Result<StartedServer>(std::optional<std::filesystem::path>)> start_server,
    std::vector<std::string> args) {
  SetupEnvironment env;
  env.legacy_app_data_dir = [] { return legacy_app_data_dir_path(); };
  env.data_home = [] { return storage::try_data_home_dir(); };
  env.ensure_user_data_dirs = [](const fs::path& h) { return startup::ensure_user_data_dirs(h); };
  env.ensure_data_home = [](const fs::path& h) { return storage::ensure_data_home(h); };
  env.install_panic_hook = [] { desktop_panic_hook_install(); };
  env.installer_migration = [](const fs::path& h) { desktop_host::windows_install_migration(h); };
  env.cleanup_archived_legacy_roots = [](const fs::path& h) {
    return desktop_host::cleanup_archived_legacy_roots(h);
  };
  env.migrate_legacy_app_data = [](const fs::path& h) -> Status {
    auto legacy = legacy_app_data_dir_path();
    if (!legacy) return fail(legacy.error());
    return desktop_host::migrate_legacy_app_data(*legacy, h);
  };
  env.migrate_legacy_conversations = [](const fs::path& h) -> Status {
    auto legacy = legacy_app_data_dir_path();
    if (!legacy) return fail(legacy.error());
    return desktop_host::migrate_legacy_conversations(*legacy, h);
  };
  env.migrate_message_shards = [](const fs::path& h) { return desktop_host::migrate_message_shards(h); };
  env.resource_dir = []() -> Result<fs::path> {
    auto exe = platform::current_executable();
    if (!exe) return fail(exe.error());
    // The program's own folder, so prepare looks for "web" beside the executable.
    return exe->parent_path();
  };
  env.start_server = std::move(start_server);
  // Keeps its own copy of the arguments, so it stays valid after `real` returns and when the
  // environment is copied to another thread.
  env.startup_urls = [args]() -> Result<std::vector<std::string>> {
    std::vector<std::string> urls;
    for (const auto& a : args) {
      // The prefix is matched case-sensitively, the same test desktop_run applies to a later
      // start's arguments.
      if (a.starts_with("tarvo:")) urls.push_back(a);
    }
    return urls;
  };
  env.fatal = [](const std::string& message) {
    TLOG_ERROR(kTarget, "{}", message);
    // Log and stderr are flushed before the dialog, so the message is out even if the process is
    // killed while the window is shown.
    logging::flush_logs();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    show_start_failure(setup_failed_message(), message);
    std::exit(1);
  };
  return env;
}

}  // namespace tarvo::desktop_host
