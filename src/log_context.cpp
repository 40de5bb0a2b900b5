#include "log_context.h"

namespace tarvo::log_context {

log::Span turn_span() { return log::Span::make("turn", log::Level::info, kTarget); }

log::Span agent_span(const log::Span& parent) {
  return log::Span::child_of(parent, "agent", log::Level::info, kTarget);
}

}  // namespace tarvo::log_context
