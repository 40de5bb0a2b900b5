#pragma once
// The registries of the agent and team runtime that tools and hosts hand around. Only TeamRegistry is an
// interface here; the others are the teams code's own types, named here so handles can travel before it
// defines them.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.h"

namespace tarvo::runtime {

class TeamRegistry {
 public:
  virtual ~TeamRegistry() = default;
  // The active team of the conversation, none without one.
  virtual async::Task<std::optional<std::string>> active_team_name(std::string conversation_id) = 0;
};
struct AgentNameRegistry;
struct TeammateInboxRegistry;
struct TeammateCancellationRegistry;
struct BackgroundTaskRegistry;

async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id);

struct AgentRuntimeRegistries {
  std::shared_ptr<AgentNameRegistry> agent_names;
  std::shared_ptr<TeammateInboxRegistry> teammate_inboxes;
  std::shared_ptr<TeammateCancellationRegistry> teammate_cancellations;
  std::shared_ptr<BackgroundTaskRegistry> background_tasks;
};

}  // namespace tarvo::runtime
