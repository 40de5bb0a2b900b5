#include "logging/log_context.h"

namespace tarvo::logging::log_context {

namespace {
constexpr std::string_view kTarget = "app_lib::log_context";
}  // namespace

logging::Span turn_span() { return logging::Span::make("turn", logging::Level::info, kTarget); }

logging::Span agent_span(const logging::Span& parent) {
  return logging::Span::child_of(parent, "agent", logging::Level::info, kTarget);
}

}  // namespace tarvo::logging::log_context
