#pragma once
// The per-run context shared by the query engine, the sub-agent worker and the teammate turn. It is copied
// whole; a tool round gives each call a copy carrying the call's own cancellation handle.
#include <string>

#include "runtime/cancellation/cancellation.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::agent {

struct AgentRunContext {
  std::string conversation_id;
  std::string run_id;
  run::PermissionMode mode = run::PermissionMode::Default;
  cancellation::CancellationHandle cancel;
};

// The same context with `handle` in place of its own.
inline AgentRunContext with_cancel_token(AgentRunContext context, cancellation::CancellationHandle handle) {
  context.cancel = std::move(handle);
  return context;
}

}  // namespace tarvo::runtime::agent
