/*
 * Turns admitted records into text lines on the calling thread and hands them to a LogWriter,
 * whose own thread writes them out. Logger::create sets up the output, then starts the writer on
 * it, then fixes the process trace id; submit builds each line from the clock, the current span
 * and the fields, and queues it. new_span draws its ids from the same trace clock. init_logging
 * publishes one Logger through an atomic pointer, which the flush and Span factory functions read;
 * until then spans are inert.
 */
#include "logging/logging.h"

#include "logging/log_account.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "logging/log_writer.h"

namespace tarvo::logging {

// ---- levels ----

std::optional<Level> level_from_name(std::string_view name) {
  // Names match exactly and in lower case: "INFO" or an empty name gives nullopt.
  if (name == "error") return Level::error;
  if (name == "warn") return Level::warn;
  if (name == "info") return Level::info;
  if (name == "debug") return Level::debug;
  if (name == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warn:
      return "warn";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  // Reached only when the value is none of the enumerators above, such as a cast integer.
  return "info";
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

// ---- field values ----

namespace detail {

void append_quoted(Buffer& out, std::string_view text) {
  out.push_back('"');
  // Unsigned, so bytes of 0x80 and up don't compare as negative and fall under the control range
  // below; UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        append_text(out, "\\\"");
        break;
      case '\\':
        append_text(out, "\\\\");
        break;
      case '\n':
        append_text(out, "\\n");
        break;
      case '\r':
        append_text(out, "\\r");
        break;
      case '\t':
        append_text(out, "\\t");
        break;
      case '\0':
        append_text(out, "\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(fmt::appender(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Keeps floats distinguishable from integers: 3.0 is formatted as "3" and gets ".0" added, while
// 0.5 and 1e+20 already hold a '.' or 'e'. NaN and infinities return first, since they would
// otherwise gain a ".0" as well.
void append_float(Buffer& out, double value) {
  if (std::isnan(value)) return append_text(out, "NaN");
  if (std::isinf(value)) return append_text(out, value < 0 ? "-inf" : "inf");
  auto start = out.size();
  fmt::format_to(fmt::appender(out), "{}", value);
  std::string_view written(out.data() + start, out.size() - start);
  if (written.find_first_of(".e") == std::string_view::npos) append_text(out, ".0");
}

}  // namespace detail

// ---- the logger ----

namespace {

// Null until init_logging succeeds, then set once and never cleared, so a pointer read from it
// stays valid for the rest of the process.
std::atomic<Logger*> g_installed{nullptr};
std::atomic<std::uint64_t> g_logger_ids{0};

constexpr std::int64_t kMsPerDay = 86'400'000;

// Rounds toward negative infinity where plain division rounds toward zero. For times before 1970,
// -1 ms over kMsPerDay gives q = 0 with remainder -1, so the result is day -1, not day 0. b must
// not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "[2026-12-17 08:05:00]" in local time; the text of the last second is kept per thread.
void append_local_stamp(detail::Buffer& out, std::uint64_t logger_id, std::int64_t seconds) {
  struct Cache {
    std::uint64_t logger_id = 0;
    std::int64_t seconds = 0;
    bool valid = false;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  // Lines of one logger within the same second reuse the text and skip localtime_r and the
  // formatting. The cache is thread_local, so it needs no lock.
  if (!cache.valid || cache.logger_id != logger_id || cache.seconds != seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    auto result = fmt::format_to_n(cache.text, sizeof cache.text, "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}]",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                   local.tm_min, local.tm_sec);
    // format_to_n reports the full untruncated length, which could exceed the buffer for a very
    // large year; the clamp keeps the append below inside cache.text.
    cache.size = std::min(result.size, sizeof cache.text);
    cache.logger_id = logger_id;
    cache.seconds = seconds;
    cache.valid = true;
  }
  out.append(cache.text, cache.text + cache.size);
}

}  // namespace

struct Logger::Impl {
  std::uint64_t id = ++g_logger_ids;
  std::shared_ptr<const LogClock> clock;
  std::shared_ptr<TraceClock> trace_clock;
  std::unique_ptr<LogWriter> writer;
  std::string process_trace_id;
  std::filesystem::path folder;
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it. Destroying the writer
// drains its queue and joins its thread; it is declared after the clocks, so it goes before them.
Logger::~Logger() = default;

Result<std::unique_ptr<Logger>> Logger::create(LoggerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->folder = options.folder;
  impl->clock = options.clock ? options.clock : system_log_clock();
  if (options.trace_clock) {
    impl->trace_clock = std::move(options.trace_clock);
  } else {
    // The process-wide clock is not owned here, so the deleter does nothing; a default deleter
    // would delete an object that others still use.
    impl->trace_clock = std::shared_ptr<TraceClock>(&process_trace_clock(), [](TraceClock*) {});
  }
  std::shared_ptr<LineOutput> output = std::move(options.output);
  if (!output) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(impl->clock->now().time_since_epoch());
    auto file = DailyLogFile::open(options.folder, floor_div(ms.count(), kMsPerDay));
    // A failure here or at the writer's start returns before any Logger exists, and impl releases
    // whatever was already set up.
    if (!file) return fail(file.error().context("cannot set up the daily log file"));
    output = std::move(*file);
  }
  impl->writer = std::make_unique<LogWriter>(std::move(output), options.queue_capacity);
  if (auto started = impl->writer->start(); !started) {
    return fail(started.error().context("cannot start the log writer"));
  }
  // The process trace id comes from the current span when there is one (normally there is none yet).
  if (auto current = current_trace_context()) {
    impl->process_trace_id = current->trace_id;
  } else {
    impl->process_trace_id = impl->trace_clock->new_trace_id();
  }
  return std::unique_ptr<Logger>(new Logger(std::move(impl)));
}

bool Logger::admits(Level level, std::string_view target) {
  // Relies on error and warn ordering before the other levels, so these two pass before any
  // category is looked at. Below them a plain prefix test decides: an info record for "curl" or
  // "curl::multi" is rejected, one for "app_lib::chat" passes.
  if (level <= Level::warn) return true;
  for (auto category : kLibraryCategories) {
    if (starts_with(target, category)) return false;
  }
  return true;
}

// Does no level or category check of its own; log and emit do that first, using the target they
// were called with. A target or line carried in the fields replaces only what is printed.
void Logger::submit(Level level, std::string_view target, std::uint32_t line,
                    const detail::FieldsText& fields) {
  using detail::append_text;
  // One clock reading serves both the local-time stamp and the UTC day that picks the file, so
  // near midnight the stamp may show a different date than the file name.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(impl_->clock->now().time_since_epoch()).count();
  detail::Buffer out;
  append_local_stamp(out, impl_->id, floor_div(ms, 1000));
  out.push_back('[');
  append_text(out, level_label(level));
  append_text(out, "][");
  append_text(out, fields.target ? std::string_view(*fields.target) : target);
  out.push_back(':');
  if (fields.line) {
    fmt::format_to(fmt::appender(out), "{}", *fields.line);
  } else {
    fmt::format_to(fmt::appender(out), "{}", line);
  }
  append_text(out, "][trace=");
  // Without an admitted span the line carries the process trace id and no span id. The pointer
  // refers to data held by this thread's entry stack, so it is used here and not kept.
  const detail::SpanData* span = detail::innermost_admitted_span();
  if (span != nullptr && span->context) {
    append_text(out, span->context->trace_id);
    append_text(out, " span=");
    append_text(out, span->context->span_id);
  } else {
    append_text(out, impl_->process_trace_id);
  }
  if (const std::string account = current_log_account(); !account.empty()) {
    append_text(out, " account=");
    append_text(out, account);
  }
  append_text(out, "] ");
  append_text(out, fields.view());
  out.push_back('\n');
  // The result of push is ignored: a line refused by a full queue is counted by the writer and
  // shows up in dropped_lines.
  impl_->writer->push(std::string(out.data(), out.size()), floor_div(ms, kMsPerDay));
}

Span Logger::new_span(std::string_view name, Level level, std::string_view target, const Span* parent) {
  std::optional<TraceContext> source;
  if (parent != nullptr && !parent->is_inert()) {
    source = parent->trace_context();
  } else {
    // Reads the innermost entered span even if the filter rejected it, so a trace id passes
    // through such a span to its children.
    source = current_trace_context();
  }
  auto data = std::make_shared<detail::SpanData>();
  data->name = std::string(name);
  data->level = level;
  data->target = std::string(target);
  // Decided once, at creation; submit later reads this flag through innermost_admitted_span
  // instead of matching the target again for each line.
  data->admitted = admits(level, target);
  // A new root consumes two sequence numbers: its trace id's, then its span id.
  std::string trace_id = source ? source->trace_id : impl_->trace_clock->new_trace_id();
  data->context = TraceContext{std::move(trace_id), impl_->trace_clock->new_span_id()};
  return Span(std::move(data));
}

const std::string& Logger::process_trace_id() const { return impl_->process_trace_id; }
const std::filesystem::path& Logger::folder() const { return impl_->folder; }
std::uint64_t Logger::dropped_lines() const { return impl_->writer->dropped(); }
bool Logger::flush(std::chrono::milliseconds timeout) { return impl_->writer->flush(timeout); }

// ---- the process-wide logger ----

Status init_logging(const std::filesystem::path& folder) {
  static std::mutex once;
  std::lock_guard lock(once);
  // The lock covers both this check and the store below, so two concurrent calls cannot both
  // install a logger. A failed attempt leaves the pointer null, and a later call may try again.
  if (g_installed.load() != nullptr) return fail("logging is already installed");
  LoggerOptions options;
  options.folder = folder;
  auto logger = Logger::create(std::move(options));
  if (!logger) return fail(logger.error());
  // Lives until the process ends: lines may be logged from any thread up to the last moment.
  g_installed.store(logger->release(), std::memory_order_release);
  set_global_log_level(Level::trace);
  return {};
}

// The acquire load pairs with the release store in init_logging: a thread that sees the pointer
// also sees the fully built Logger.
Logger* installed_logger() { return g_installed.load(std::memory_order_acquire); }

bool flush_logs(std::chrono::milliseconds timeout) {
  Logger* logger = installed_logger();
  // With no logger installed nothing can be queued, so this counts as success. The installed
  // logger is never destroyed, so its destructor does not drain the queue; this call is how to
  // wait for that at shutdown.
  return logger == nullptr || logger->flush(timeout);
}

// ---- spans of the process-wide logger ----

Span Span::make(std::string_view name, Level level, std::string_view target) {
  Logger* logger = installed_logger();
  if (logger == nullptr) return Span();
  return logger->new_span(name, level, target);
}

Span Span::child_of(const Span& parent, std::string_view name, Level level, std::string_view target) {
  Logger* logger = installed_logger();
  if (logger == nullptr) return Span();
  return logger->new_span(name, level, target, &parent);
}

}  // namespace tarvo::logging
