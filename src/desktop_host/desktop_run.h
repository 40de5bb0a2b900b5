#pragma once
// The desktop program's normal mode: logging in the profile, the single-instance check, the shell, the
// setup hook and the UI loop.
#include <filesystem>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "desktop_host/desktop_setup.h"

namespace tarvo::desktop_host {

// Starts the loopback web API on the runtime; given by the program, which sits above the web API.
using DesktopServerStart = std::function<Result<SetupEnvironment::StartedServer>(
    async::Executor runtime, std::optional<std::filesystem::path> web_root)>;

// Runs the desktop host with the program's arguments (without argv[0]); returns the process exit status.
int desktop_run(const std::vector<std::string>& args, DesktopServerStart start_server);

// The saved level's name ("warn"), or "info" when the key is missing, unreadable or no level.
std::string read_saved_log_level(const std::filesystem::path& global_dir);

}  // namespace tarvo::desktop_host
