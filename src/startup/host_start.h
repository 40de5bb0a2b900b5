#pragma once
// The start of both hosts: logging in the profile's ~/.vostrand/logs, then the saved log level.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/log_level.h"

namespace tarvo::startup {

// Creates <profile>/.vostrand/logs (a failure is ignored here), installs the process-wide logger there, then
// applies the level saved under "log_level" in <profile>/.vostrand/global/config.json. The logs always stay
// in the profile, also when TARVO_HOME moves the data home. Fails, naming the step, when the daily file or
// the writer cannot be set up.
Status start_host_logging();
Status start_host_logging(const std::filesystem::path& profile_dir);
// start_host_logging() for a host's entry point: false after writing "[<tag>] failed to start: <reason>" to
// stderr, where it is seen without a log.
bool start_host_logging_or_report(std::string_view tag);

// The level name lower-cased (full Unicode lower-casing, no trimming) when it is one of the five names.
std::optional<logging::Level> parse_log_level(std::string_view name);
// The same as text: the lower-cased name ("WARN" -> "warn") when it is one of the five, else none.
std::optional<std::string> parse_log_level_text(std::string_view name);

// The level saved in <global_dir>/config.json; info when the key is missing, unreadable or not a level.
// The file is read leniently: a leading BOM is dropped, and a file that is not a JSON object of strings
// counts as empty.
logging::Level saved_log_level(const std::filesystem::path& global_dir);

}  // namespace tarvo::startup
