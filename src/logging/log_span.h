#pragma once
// Spans: named stretches of work whose trace context every log line written inside them carries.
//
// A span is created (it takes its trace id from its parent or the current span, or starts a new one) and then
// entered on the thread doing its work; entering is scoped:
//
//   auto span = tarvo::logging::Span::make("turn", Level::info, "app_lib::log_context");
//   {
//     auto entered = span.enter();
//     TLOG_INFO("app_lib::chat", "turn started");  // carries [trace=... span=...]
//   }
//
// Never keep an entry across a co_await: the coroutine may resume on another thread. For asynchronous work,
// run it on a span executor instead (log_span_executor.h), which enters the span around every resume.
// Spans write no lines of their own. Before logging is installed every span is inert (no context).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_level.h"
#include "logging/trace_context.h"

namespace tarvo::logging {

namespace detail {
struct SpanData {
  std::string name;
  Level level;
  std::string target;
  std::optional<TraceContext> context;
  bool admitted;  // passes the file filter, so lines written inside it show its context
};
}  // namespace detail

class SpanEntry;

class Span {
 public:
  Span() = default;  // inert
  explicit Span(std::shared_ptr<const detail::SpanData> data) : data_(std::move(data)) {}

  // A span whose trace id comes from the span currently entered on this thread, if any.
  static Span make(std::string_view name, Level level, std::string_view target);
  // A span whose trace id comes from `parent`; an inert parent counts as none (then the current span).
  static Span child_of(const Span& parent, std::string_view name, Level level, std::string_view target);

  bool is_inert() const { return data_ == nullptr; }
  std::optional<TraceContext> trace_context() const;
  std::string_view name() const;

  // Makes this the current span of the calling thread until the returned guard ends. Entering an inert
  // span changes nothing.
  [[nodiscard]] SpanEntry enter() const;

  const std::shared_ptr<const detail::SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<const detail::SpanData> data_;
};

class SpanEntry {
 public:
  explicit SpanEntry(std::shared_ptr<const detail::SpanData> data);
  ~SpanEntry();
  SpanEntry(SpanEntry&& other) noexcept : data_(std::move(other.data_)) {}
  SpanEntry(const SpanEntry&) = delete;
  SpanEntry& operator=(const SpanEntry&) = delete;
  SpanEntry& operator=(SpanEntry&&) = delete;

 private:
  std::shared_ptr<const detail::SpanData> data_;
};

// The context of `span`, or none for an inert span.
std::optional<TraceContext> span_trace_context(const Span& span);
// The context of the innermost span entered on this thread, or none.
std::optional<TraceContext> current_trace_context();
// The innermost span entered on this thread (inert when there is none).
Span current_span();

namespace detail {
// The innermost entered span that the file filter admits, or null.
const SpanData* innermost_admitted_span();
}  // namespace detail

}  // namespace tarvo::logging
