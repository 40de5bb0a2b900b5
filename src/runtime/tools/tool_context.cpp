#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools {

void record_lifecycle_event(const ToolExecutionContext& context, std::string text) {
  if (!context.lifecycle_events) return;
  std::lock_guard lock(context.lifecycle_events->mutex);
  context.lifecycle_events->texts.push_back(std::move(text));
}

std::vector<std::string> lifecycle_events_snapshot(const ToolExecutionContext& context) {
  if (!context.lifecycle_events) return {};
  std::lock_guard lock(context.lifecycle_events->mutex);
  return context.lifecycle_events->texts;
}

ToolExecutionContext with_ltr_registries(ToolExecutionContext context, std::shared_ptr<runtime::agent::TeamRegistry> teams,
                                         std::shared_ptr<runtime::agent::AgentNameRegistry> names,
                                         std::shared_ptr<runtime::agent::TeammateInboxRegistry> inboxes) {
  context.team_registry = std::move(teams);
  context.registries.agent_names = std::move(names);
  context.registries.teammate_inboxes = std::move(inboxes);
  return context;
}

ToolExecutionContext with_lead_idle(ToolExecutionContext context,
                                    std::shared_ptr<runtime::agent::LeadIdleSupervisor> supervisor) {
  context.lead_idle = std::move(supervisor);
  return context;
}

ToolExecutionContext with_cancellation_registry(ToolExecutionContext context,
                                                std::shared_ptr<runtime::agent::TeammateCancellationRegistry> registry) {
  context.registries.teammate_cancellations = std::move(registry);
  return context;
}

Result<std::shared_ptr<runtime::agent::TeamRegistry>> require_team_registry(const ToolExecutionContext& context) {
  if (!context.team_registry) return fail(kTeamRegistryMissingText);
  return context.team_registry;
}

Result<std::shared_ptr<runtime::agent::AgentNameRegistry>> require_agent_names(const ToolExecutionContext& context) {
  if (!context.registries.agent_names) return fail(kAgentNamesMissingText);
  return context.registries.agent_names;
}

}  // namespace tarvo::runtime::tools
