#pragma once
// The storage layer's narrow view of the shared helpers (log records with a test capture, environment,
// profile folder, UUID, time and path texts), so its files depend on one small header.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::interim {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

void log(Level level, std::string_view target, std::string_view message);
// Test hook: receives every record instead of stderr while set.
using LogSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_log_sink(LogSink sink);

bool valid_utf8(std::string_view text);

// The variable's value when set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);
// The variable's raw bytes when set.
std::optional<std::string> env_raw(const char* name);
// $HOME, else the password database, else empty.
std::filesystem::path user_profile_dir();

// 32 lower-case hex digits of a random version-4 UUID.
std::string uuid_v4_simple();

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(SysTime t);
std::optional<SysTime> parse_rfc3339(std::string_view text);

// The quoted form of a path for log lines.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tarvo::storage::interim
