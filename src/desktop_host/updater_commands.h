#pragma once
// The updater's desktop commands as tasks: the checked arguments handed to src/updater, the data home from
// the shared state, events to every web view through the shell.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "platform/desktop_shell.h"

namespace tarvo::desktop_host {

// True for the names this file answers.
bool is_updater_task_command(const std::string& name);

// Runs one updater command whose arguments were checked; `app` may be null (no events then).
async::Task<Result<nlohmann::ordered_json>> run_updater_command(std::string name, nlohmann::json args,
                                                                std::filesystem::path data_home,
                                                                platform::desktop::DesktopShell* app);

}  // namespace tarvo::desktop_host
