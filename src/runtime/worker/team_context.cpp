/*
 * Passes one tool context by value through up to three wrapping steps, each fed from the shared
 * agent services, and returns the result.
 */
#include "runtime/worker/team_context.h"

namespace tarvo::runtime::worker {

tools::ToolExecutionContext wire_team_context(tools::ToolExecutionContext context,
                                              const runtime::agent::AgentRuntimeServices& services) {
  // With one of the three missing, the context goes on unchanged; the two steps below don't depend
  // on this one.
  if (services.team_registry && services.agent_names && services.inbox_registry) {
    context = tools::with_ltr_registries(std::move(context), services.team_registry, services.agent_names,
                                         services.inbox_registry);
  }
  if (services.lead_idle_supervisor)
    context = tools::with_lead_idle(std::move(context), services.lead_idle_supervisor);
  if (services.cancellation_registry)
    context = tools::with_cancellation_registry(std::move(context), services.cancellation_registry);
  return context;
}

}  // namespace tarvo::runtime::worker
