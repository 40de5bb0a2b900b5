#pragma once
// Process-wide context of one piece of work: the "turn" and "agent" spans that tie its log lines and cloud
// requests to one trace id. (The development environment override of the cloud's base URLs is auth's,
// in auth/cloud_endpoints.h.)
#include <string_view>

#include "logging/log_span.h"

namespace tarvo::logging::log_context {

// A "turn" span under the calling thread's current span, if any. Inert before logging is installed.
logging::Span turn_span();
// An "agent" span under `parent`; with an inert parent it is a root (still taking the trace id of the
// current span when there is one). Inert before logging is installed.
logging::Span agent_span(const logging::Span& parent);

}  // namespace tarvo::logging::log_context
