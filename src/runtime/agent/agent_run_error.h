#pragma once
// The agent's run error is the model run's own (llm/agent_run_error.h): the compaction summariser in the
// gateway's area returns it too. The runtime's code keeps its name here.
#include "llm/agent_run_error.h"

namespace tarvo::runtime::agent {

using llm::AgentRunError;

}  // namespace tarvo::runtime::agent
