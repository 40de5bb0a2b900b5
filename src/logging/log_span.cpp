/*
 * Keeps a per-thread stack of entered spans: a SpanEntry that holds data pushes it on construction
 * and removes it on destruction, and the lookups read from the top.
 */
#include "logging/log_span.h"

#include <vector>

namespace tarvo::logging {

namespace {
thread_local std::vector<std::shared_ptr<const detail::SpanData>> t_entered;
}

std::optional<TraceContext> Span::trace_context() const {
  if (!data_) return std::nullopt;
  return data_->context;
}

std::string_view Span::name() const { return data_ ? std::string_view(data_->name) : std::string_view(); }

SpanEntry Span::enter() const { return SpanEntry(data_); }

SpanEntry::SpanEntry(std::shared_ptr<const detail::SpanData> data) : data_(std::move(data)) {
  if (data_) t_entered.push_back(data_);
}

SpanEntry::~SpanEntry() {
  if (!data_) return;
  // Entries normally end in reverse order; remove the innermost matching one in any case.
  for (auto it = t_entered.rbegin(); it != t_entered.rend(); ++it) {
    if (*it == data_) {
      // base() of a reverse iterator points one past its element, so next(it).base() is the
      // forward iterator to *it itself.
      t_entered.erase(std::next(it).base());
      break;
    }
  }
}

std::optional<TraceContext> span_trace_context(const Span& span) { return span.trace_context(); }

std::optional<TraceContext> current_trace_context() {
  if (t_entered.empty()) return std::nullopt;
  return t_entered.back()->context;
}

Span current_span() {
  if (t_entered.empty()) return Span();
  return Span(t_entered.back());
}

namespace detail {
// Passes over entered spans the filter rejected, so a line inside one shows the nearest admitted
// outer span; current_trace_context takes the innermost regardless.
const SpanData* innermost_admitted_span() {
  for (auto it = t_entered.rbegin(); it != t_entered.rend(); ++it) {
    if ((*it)->admitted) return it->get();
  }
  return nullptr;
}
}  // namespace detail

}  // namespace tarvo::logging
