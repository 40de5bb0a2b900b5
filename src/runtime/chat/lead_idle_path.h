#pragma once
// The end of a team lead's turn: the lead is marked idle, and when teammates wrote meanwhile the user
// interface is told and the supervisor wakes the lead for a continuation turn. Every step leaves a
// milestone in metrics.jsonl so that a lead's wake-up can be traced.
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime {
namespace agent { class TeamRegistry; }
}

namespace tarvo::runtime::chat {

struct LeadIdleServices {
  std::shared_ptr<agent::LeadIdleSupervisor> supervisor;  // none: nothing happens
  std::shared_ptr<agent::TeamRegistry> teams;                    // none: the team name is ""
};

// Fails only when "lead:has-pending-messages" cannot be emitted.
async::Task<Status> mark_lead_idle_at_turn_end(LeadIdleServices services, events::EventBus bus,
                                               std::string conversation_id, std::string run_id,
                                               agent::SessionAgentKey lead);

}  // namespace tarvo::runtime::chat
