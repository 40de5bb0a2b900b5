#pragma once
// The teammate runtime's own refusal. The agent's run error itself is the model run's (llm::AgentRunError,
// llm/agent_run_error.h): the compaction summariser in the gateway's area returns it too.
#include <string>
#include <string_view>

#include "llm/agent_run_error.h"

namespace tarvo::runtime::agent {

// A teammate's transcript meta must carry its team name as team id; without one its model loop does not
// start: "Teammate AgentTranscriptMeta.team_id must hold the team_name (agent_id=<id>)".
std::string teammate_missing_team_id_text(std::string_view agent_id);

}  // namespace tarvo::runtime::agent
