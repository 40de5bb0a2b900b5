#pragma once
// The program's log: daily files "vostrand.<UTC date>" written by one background thread.
//
// Writing a record (the level is checked before anything is evaluated or formatted):
//
//   using tarvo::logging::field;
//   TLOG_INFO("app_lib::storage::crypto", "[storage] master key loaded from {}", quoted_path,
//             field("bytes", 32), field("created", false));
//   // [2026-12-17 08:05:00][INFO][app_lib::storage::crypto:42][trace=3f2a9c1d.1797465900123.00000] [storage]
//   //   master key loaded from "C:\\x" bytes=32 created=false
//
// Leading arguments fill the `{}` placeholders of the message (checked at compile time); field(name, value)
// arguments become name=value pairs (see log_fields.h). The target is the emitting component's module path.
// Spans and their trace context: log_span.h; spans over asynchronous work: log_span_executor.h.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/log_clock.h"
#include "logging/log_fields.h"
#include "logging/log_level.h"
#include "logging/log_span.h"
#include "logging/trace_context.h"

namespace tarvo::logging {

// Chatty library categories whose records pass only at warn and error. A category matches its own name and
// every target that begins with it. Our network layer logs its transport-level chatter under these targets.
inline constexpr std::array<std::string_view, 10> kLibraryCategories = {
    "boost::asio",                      // asynchronous runtime and I/O polling
    "boost::beast::http",               // HTTP server framing
    "boost::beast::websocket",          // WebSocket connections
    "curl",                             // HTTP client transfers
    "nghttp2",                          // HTTP/2 framing
    "openssl",                          // TLS
    "app_lib::net::http_client::wire",  // request and response traffic of the HTTP client
    "app_lib::net::http_server::wire",  // accepted connections and requests of the HTTP server
    "app_lib::net::websocket::wire",    // WebSocket frames
    "app_lib::net::tls",                // TLS handshakes and certificates
};

inline constexpr std::size_t kLogQueueCapacity = 128000;

// Where the writer thread puts finished lines; the default is the daily file set.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Called on the writer thread only, in queue order. `utc_day` is the record's day since 1970-01-01 UTC.
  virtual void write(std::string_view line, std::int64_t utc_day) = 0;
};

struct LoggerOptions {
  std::filesystem::path folder;
  std::shared_ptr<const LogClock> clock;    // null: the system clock
  std::shared_ptr<TraceClock> trace_clock;  // null: the process-wide trace clock
  std::shared_ptr<LineOutput> output;       // null: daily files in `folder`
  std::size_t queue_capacity = kLogQueueCapacity;
};

class Logger {
 public:
  // Sets up the daily file (creating the folder), starts the writer thread and makes the process trace id.
  static Result<std::unique_ptr<Logger>> create(LoggerOptions options);
  ~Logger();  // writes what is queued, then stops the writer
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The file filter: every target at every level, the library categories at warn and error only.
  static bool admits(Level level, std::string_view target);

  template <class... A>
  void log(Level level, std::string_view target, std::uint32_t line, log_format<A...> format, A&&... args) {
    if (!level_enabled(level) || !admits(level, target)) return;
    detail::FieldsText fields;
    detail::build_fields_text(fields, format, args...);
    submit(level, target, line, fields);
  }

  // Formats the line on the calling thread and queues it; a full queue drops it.
  void submit(Level level, std::string_view target, std::uint32_t line, const detail::FieldsText& fields);

  // A span with a trace context from `parent` (when not inert), else from the current span, else a new one.
  Span new_span(std::string_view name, Level level, std::string_view target, const Span* parent = nullptr);

  const std::string& process_trace_id() const;
  // The folder of the daily files (as given; unused when the lines go to another output).
  const std::filesystem::path& folder() const;
  std::uint64_t dropped_lines() const;
  // Waits until every queued line is written, at most `timeout`; true when the queue drained.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit Logger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Installs the process-wide logger writing to `folder`. Once per process; a failure names the step that
// failed (the daily file or the writer thread).
Status init_logging(const std::filesystem::path& folder);

// The installed process-wide logger, or null before init_logging.
Logger* installed_logger();

// Waits for queued lines of the process-wide logger to be written, at most `timeout`.
bool flush_logs(std::chrono::milliseconds timeout = std::chrono::seconds(2));

namespace detail {
template <class... A>
void emit(Level level, std::string_view target, std::uint32_t line, log_format<A...> format, A&&... args) {
  Logger* logger = installed_logger();
  if (logger == nullptr || !Logger::admits(level, target)) return;
  FieldsText fields;
  build_fields_text(fields, format, args...);
  logger->submit(level, target, line, fields);
}
}  // namespace detail

}  // namespace tarvo::logging

#define TLOG_AT(level, target, ...)                                                                 \
  do {                                                                                              \
    if (::tarvo::logging::level_enabled(level))                                                         \
      ::tarvo::logging::detail::emit(level, target, static_cast<std::uint32_t>(__LINE__), __VA_ARGS__); \
  } while (0)

#define TLOG_ERROR(target, ...) TLOG_AT(::tarvo::logging::Level::error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tarvo::logging::Level::warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tarvo::logging::Level::info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tarvo::logging::Level::debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::tarvo::logging::Level::trace, target, __VA_ARGS__)
