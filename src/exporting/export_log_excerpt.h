#pragma once
// The last day of the log files in an export archive: the lines of a set of log files whose time stamp
// (a JSON "ts" or a "[date][time]" prefix in local time) falls in the window, the lines without one
// following the stamped line before them. Streamed through 8 KiB buffers, so a file of any size is copied
// without being held in memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporting/export_manifest.h"

namespace date {
class time_zone;
}

namespace tarvo::exporting {

inline constexpr std::string_view kLogMissingText = "日志文件不存在。";
inline constexpr std::chrono::seconds kLogExcerptWindow{86400};

// The application log files of a logs folder: the names starting "vostrand.", sorted; its "vostrand.log"
// when there are none.
std::vector<std::filesystem::path> collect_app_log_sources(const std::filesystem::path& logs_dir);

// The time stamp of a log line: a JSON line's "ts", else a leading "[%Y-%m-%d][%H:%M:%S]" in local time.
std::optional<std::chrono::system_clock::time_point> log_line_stamp(std::string_view line);
// The same with the local zone looked up already (null: UTC).
std::optional<std::chrono::system_clock::time_point> log_line_stamp(std::string_view line,
                                                                    const date::time_zone* zone);

// The account a log line was written for: a JSON line's top-level "account", else its trace bracket's
// account (logging/log_account.h); "" for a line written for no account.
std::string log_line_owner(std::string_view line);
// Whether an excerpt for `account` ("" for nobody) carries the line: a line of no account, or of that one.
bool line_is_for(std::string_view line, const std::string& account);

// Copies the sources' lines within the last `window` that are for `account` (the lines without a stamp go
// with the stamped line before them) into `destination` and says how it went. Never fails: a failed
// excerpt leaves no file and names its cause in the entry.
ExportLogEntry export_log_excerpt(const std::vector<std::filesystem::path>& sources,
                                  const std::filesystem::path& destination, std::string entry_name,
                                  std::chrono::seconds window, const std::string& account);

}  // namespace tarvo::exporting
