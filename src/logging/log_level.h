#pragma once
// Log levels and the process-wide maximum level that every log statement is checked against first.
#include <atomic>
#include <optional>
#include <string_view>

namespace tarvo::logging {

// Numbered from most to least severe; a record passes when its number is at most the maximum level.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace detail {
inline std::atomic<int> g_max_level{static_cast<int>(Level::trace)};
}

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Takes effect at once for every thread.
inline void set_global_log_level(Level level) {
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
inline Level global_log_level() {
  return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

// "error", "warn", "info", "debug", "trace" (exact, lower case) to its level; anything else is none.
std::optional<Level> level_from_name(std::string_view name);
// The lower-case name ("info") and the capital label written in log lines ("INFO").
std::string_view level_name(Level level);
std::string_view level_label(Level level);

}  // namespace tarvo::logging
