#pragma once
// The desktop program's start-up sequence, run once on the UI thread when the shell is ready: data
// folders, the panic hook, stale-file clean-up, the loopback web API (waited for), the menu, the tray,
// the main window and the links the program was started with.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop_host/desktop_commands.h"
#include "desktop_host/skill_share_deep_link.h"
#include "platform/desktop_shell.h"

namespace tarvo::desktop_host {

// What the hook reaches outside itself; the defaults are the real ones.
struct SetupEnvironment {
  // The legacy per-application data folder, created with its parents.
  std::function<Result<std::filesystem::path>()> legacy_app_data_dir;
  std::function<Result<std::filesystem::path>()> data_home;
  std::function<Status(const std::filesystem::path&)> ensure_user_data_dirs;
  std::function<Status(const std::filesystem::path&)> ensure_data_home;
  // The migrations of later start-up steps, each given the data home (none: nothing to do).
  std::function<void(const std::filesystem::path&)> installer_migration;
  std::function<Status(const std::filesystem::path&)> cleanup_archived_legacy_roots;
  std::function<Status(const std::filesystem::path&)> migrate_legacy_app_data;
  std::function<Status(const std::filesystem::path&)> migrate_legacy_conversations;
  std::function<Status(const std::filesystem::path&)> migrate_message_shards;
  std::function<void()> install_panic_hook;
  // The folder beside the program that may hold "web".
  std::function<Result<std::filesystem::path>()> resource_dir;
  // Creates the empty save-as registry, hands it to the loopback web API and waits until that serves.
  struct StartedServer {
    DesktopWebApiConfig config;
    std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> registry;
  };
  std::function<Result<StartedServer>(std::optional<std::filesystem::path> web_root)> start_server;
  std::function<Result<std::vector<std::string>>()> startup_urls;
  // Ends the program with the message; tests throw instead.
  std::function<void(const std::string&)> fatal;
  std::optional<std::string> product_name = std::string("Tarvo");

  // The real steps; the server start comes from the program, which sits above the web API.
  static SetupEnvironment real(
      std::function<Result<StartedServer>(std::optional<std::filesystem::path>)> start_server,
      std::vector<std::string> args);
};

// The steps that need no window system (folders, migrations, clean-ups, the web API), in their order; they
// fill data_home, web_api and save_path_grants. The program runs them while the window system starts.
Status desktop_setup_prepare(DesktopStates& states, SetupEnvironment& env);
// The steps on the window system (menu, tray, main window, the start-up deep links), once prepared.
Status desktop_setup_window(DesktopStates& states, SetupEnvironment& env);
// Both, in turn.
Status desktop_setup_hook(DesktopStates& states, SetupEnvironment& env);

// Regular files in `logs_dir` last modified more than 72 hours before `now` are deleted, each reported on
// stderr; answers the paths deleted.
std::vector<std::filesystem::path> cleanup_old_log_files(const std::filesystem::path& logs_dir,
                                                         std::filesystem::file_time_type now);
// Every "code_*.py" in `temp_dir` (name longer than four characters), any age; answers the count.
std::size_t cleanup_stale_temp_scripts(const std::filesystem::path& temp_dir);

// "[PANIC] at <location>: <message>\nBacktrace:\n<backtrace>"
std::string panic_report_text(const std::string& location, const std::string& message,
                              const std::string& backtrace);
// Replaces the terminate handler and the crash signals' handlers with the report above.
void desktop_panic_hook_install();

// The window title: the product name unless blank, else TARVO_DEV_APP_NAME unless blank, else "Tarvo".
std::string main_window_title(const std::optional<std::string>& product_name,
                              const std::optional<std::string>& dev_app_name);
void prepare_main_window(platform::desktop::DesktopShell& app,
                         const std::optional<std::string>& product_name);
void deliver_startup_deep_links(DesktopStates& states, SetupEnvironment& env);

// ${XDG_DATA_HOME:-~/.local/share}/com.tarvo.app
Result<std::filesystem::path> legacy_app_data_dir_path();

}  // namespace tarvo::desktop_host
