#pragma once
// Agent names per session and team, mapped to agent ids. One FIFO asynchronous lock, held for a whole
// operation, so two agents racing for one name in one team cannot both win.
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"

namespace tarvo::runtime::agent {

// The refusal of register_agent_name: the name is already taken in that team.
struct AgentNameTaken {
  std::string name;
};

struct AgentNameRegistry {
  async::Task<tl::expected<void, AgentNameTaken>> register_agent_name(std::string session_id,
                                                                      std::string team_name,
                                                                      std::string agent_name,
                                                                      std::string agent_id);
  async::Task<std::optional<std::string>> resolve_agent_id_by_name(std::string session_id,
                                                                   std::string team_name,
                                                                   std::string agent_name);
  // The first name of the team whose id is `agent_id`, in the map's order.
  async::Task<std::optional<std::string>> resolve_agent_name_by_id(std::string session_id,
                                                                   std::string team_name,
                                                                   std::string agent_id);
  async::Task<void> unregister_agent_name(std::string session_id, std::string team_name,
                                          std::string agent_name);
  async::Task<void> remove_team_names(std::string session_id, std::string team_name);
  async::Task<void> clear_session(std::string session_id);

 private:
  async::AsyncMutex mutex_;
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> names_;
};

}  // namespace tarvo::runtime::agent
