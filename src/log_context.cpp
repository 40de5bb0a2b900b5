/*
 * Makes the info-level spans that group a turn's and its agents' log lines.
 */
#include "log_context.h"

namespace tarvo::log_context {

namespace {
constexpr std::string_view kTarget = "app_lib::log_context";
}  // namespace

log::Span turn_span() { return log::Span::make("turn", log::Level::info, kTarget); }

log::Span agent_span(const log::Span& parent) {
  // Explicit parent: the turn need not be current on this thread.
  return log::Span::child_of(parent, "agent", log::Level::info, kTarget);
}

}  // namespace tarvo::log_context
