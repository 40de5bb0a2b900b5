#pragma once
// The registries of the agent and team runtime that tools and hosts hand around. TeamRegistry is defined
// here (the chat turn reads the active team through it); the others live in their own headers and are only
// named here so handles can travel without them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "runtime/agent/team.h"

namespace tarvo::runtime {
struct BackgroundTaskRegistry;
}  // namespace tarvo::runtime

namespace tarvo::runtime::agent {

// Per session (the conversation id): its teams by name, and its active team name. The two maps have
// their own FIFO asynchronous locks; every operation holds one of them for the map work only, never both.
// An active name is not checked against the teams: it may name a removed team.
class TeamRegistry {
 public:
  virtual ~TeamRegistry() = default;
  // The active team of the conversation, none without one. Virtual so a turn's tests can stand in for it.
  virtual async::Task<std::optional<std::string>> active_team_name(std::string conversation_id);

  async::Task<std::optional<std::string>> get_active_team_name(std::string session_id);
  // Inserts or replaces.
  async::Task<void> set_active_team_name(std::string session_id, std::string team_name);
  // Drops the session's active name when it is `team_name`; true when it did.
  async::Task<bool> clear_active_team_if(std::string session_id, std::string team_name);
  // Drops the session's active name whatever it is (session teardown).
  async::Task<void> clear_active_team_name(std::string session_id);

  async::Task<std::optional<TeamHandle>> get_team_handle(std::string session_id, std::string team_name);
  // Stores a new team; false (and nothing changed) when the session already has a team of that name.
  async::Task<bool> insert_team(std::string session_id, std::string team_name, TeamHandle handle);
  // Every team of the session, names copied and handles shared; empty for an unknown session.
  async::Task<std::vector<std::pair<std::string, TeamHandle>>> list_session_teams(std::string session_id);
  // Removes the team and gives its handle; the session's entry goes once it has no teams left (also when
  // the team was absent). The active name is left alone.
  async::Task<std::optional<TeamHandle>> remove_team_entry(std::string session_id, std::string team_name);
  // Drops every team of the session (session teardown); the active name is left alone.
  async::Task<void> clear_session_teams(std::string session_id);

  // For tests: whether the session still has an entry in the teams map.
  async::Task<bool> has_session_entry(std::string session_id);

 private:
  async::AsyncMutex teams_mutex_;
  std::map<std::string, std::map<std::string, TeamHandle>> teams_;
  async::AsyncMutex active_mutex_;
  std::map<std::string, std::string> active_;
};

struct AgentNameRegistry;
struct InboxRegistry;
using TeammateInboxRegistry = InboxRegistry;
struct TeammateCancellationRegistry;

// None for a null registry.
async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id);

struct AgentRuntimeRegistries {
  std::shared_ptr<AgentNameRegistry> agent_names;
  std::shared_ptr<TeammateInboxRegistry> teammate_inboxes;
  std::shared_ptr<TeammateCancellationRegistry> teammate_cancellations;
  std::shared_ptr<BackgroundTaskRegistry> background_tasks;
};

}  // namespace tarvo::runtime::agent
