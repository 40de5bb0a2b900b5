/*
 * Builds the refusal text for a teammate without a team id, naming the agent.
 */
#include "runtime/agent/agent_run_error.h"

namespace tarvo::runtime::agent {

std::string teammate_missing_team_id_text(std::string_view agent_id) {
  return "Teammate AgentTranscriptMeta.team_id must hold the team_name (agent_id=" + std::string(agent_id) +
         ")";
}

}  // namespace tarvo::runtime::agent
