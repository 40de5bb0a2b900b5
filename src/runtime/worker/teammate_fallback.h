#pragma once
// A teammate's final reply delivered as if it had sent it with SendMessage: into the inbox of whoever it
// answers, onto the team chat log, and, for the lead, with a wake of an idle lead. Every outcome is logged
// under "[TeammateIdle]"; nothing is reported back.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/team_registries.h"

namespace tarvo::runtime::agent {
class LeadIdleSupervisor;
}  // namespace tarvo::runtime::agent

namespace tarvo::runtime::worker {


struct TeammateDeliveryWiring {
  std::string session_id;
  std::string team_name;
  std::optional<std::filesystem::path> conversation_dir;
  std::shared_ptr<agent::AgentNameRegistry> agent_names;
  std::shared_ptr<agent::InboxRegistry> inbox_registry;           // the teammate's own wiring
  std::shared_ptr<agent::InboxRegistry> services_inbox_registry;  // the shared services', used without the first
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle;
};

// "team-lead" for the lead, the sender's name for another teammate, none for System or oneself.
std::optional<std::string> fallback_reply_target(const agent::InboxSender& sender, const std::string& own_name);

async::Task<void> deliver_teammate_idle_fallback(std::string own_name, std::string final_text,
                                                 agent::InboxSender reply_target, TeammateDeliveryWiring wiring);

}  // namespace tarvo::runtime::worker
