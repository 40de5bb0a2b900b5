#pragma once
// The agent's run error is the model run's own (llm/agent_run_error.h): the compaction summariser in the
// gateway's area returns it too. The runtime's code keeps its name here, with the teammate runtime's own
// refusal.
#include <string>
#include <string_view>

#include "llm/agent_run_error.h"

namespace tarvo::runtime::agent {

using llm::AgentRunError;

// A teammate's transcript meta must carry its team name as team id; without one its model loop does not
// start: "Teammate AgentTranscriptMeta.team_id must hold the team_name (agent_id=<id>)".
std::string teammate_missing_team_id_text(std::string_view agent_id);

}  // namespace tarvo::runtime::agent
