/*
 * Passes calls on to the shared logging, environment, UUID, time and path helpers, with small
 * conversions on the way. The only state is the log sink: log hands a record to it when one is set
 * and to the common logger otherwise, and set_log_sink swaps it under the same mutex.
 */
#include "storage/interim.h"

#include <cctype>
#include <cstdlib>

#include "common/path_text.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

namespace tarvo::storage::interim {

namespace {

// A function-local static is built on first use, so logging also works while other files' statics
// are being initialized.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

bool valid_utf8(std::string_view s) { return ::tarvo::unicode::is_valid_utf8(s); }

void log(Level level, std::string_view target, std::string_view message) {
  {
    // The sink runs with this mutex held, so it must not call log or set_log_sink itself: a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (sink()) {
      sink()(level, target, message);
      return;
    }
  }
  ::tarvo::log::detail::emit(static_cast<::tarvo::log::Level>(static_cast<int>(level)), target, 0, "{}",
                             std::string(message));
}

void set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) { return platform::env_var(name); }

std::filesystem::path user_profile_dir() { return platform::user_profile_dir(); }

std::string uuid_v4_simple() {
  std::string text = new_uuid_v4_text();
  std::string out;
  for (char c : text)
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string rfc3339_utc(SysTime t) {
  return format_rfc3339(std::chrono::time_point_cast<UtcTime::duration>(t));
}

std::optional<SysTime> parse_rfc3339(std::string_view text) {
  auto t = ::tarvo::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return SysTime(*t);
}

std::string quoted_path(const std::filesystem::path& path) { return ::tarvo::quoted_path(path); }

}  // namespace tarvo::storage::interim
