/*
 * Maps session to team to agent name to agent id in nested ordered maps, and takes the one mutex
 * at the start of each operation. Registration is what creates the session and team levels; the
 * lookups and removals leave absent ones absent. Names are unique within a team, but the same name
 * can exist in another team or session. Removal works at three widths: one name, one team or a
 * whole session.
 */
#include "runtime/agent/name_registry.h"

#include "common/async/task.h"
#include "runtime/agent/team_scoped_map.h"

namespace tarvo::runtime::agent {

async::Task<tl::expected<void, AgentNameTaken>> AgentNameRegistry::register_agent_name(std::string session_id,
                                                                                       std::string team_name,
                                                                                       std::string agent_name,
                                                                                       std::string agent_id) {
  auto guard = co_await mutex_.lock();
  auto& team = names_[std::move(session_id)][std::move(team_name)];
  // The test must come before the moves below, which empty agent_name. A taken name is refused
  // even when the same agent id asks for it again, and the existing entry stays as it was.
  if (team.contains(agent_name)) co_return tl::unexpected(AgentNameTaken{std::move(agent_name)});
  team.emplace(std::move(agent_name), std::move(agent_id));
  co_return tl::expected<void, AgentNameTaken>{};
}

async::Task<std::optional<std::string>> AgentNameRegistry::resolve_agent_id_by_name(std::string session_id,
                                                                                    std::string team_name,
                                                                                    std::string agent_name) {
  auto guard = co_await mutex_.lock();
  // The id is copied into the result while the lock is held, since the pointer refers into the
  // map.
  if (const std::string* id = find_team_member_entry(names_, session_id, team_name, agent_name))
    co_return *id;
  co_return std::nullopt;
}

async::Task<std::optional<std::string>> AgentNameRegistry::resolve_agent_name_by_id(std::string session_id,
                                                                                    std::string team_name,
                                                                                    std::string agent_id) {
  auto guard = co_await mutex_.lock();
  const auto* team = find_team_entry(names_, session_id, team_name);
  if (team == nullptr) co_return std::nullopt;
  // The map is keyed by name, so finding an id means walking the team. Nothing stops one id from
  // having two names: with "amy" and "bob" both mapped to it, the answer is "amy".
  for (const auto& [name, id] : *team) {
    if (id == agent_id) co_return name;
  }
  co_return std::nullopt;
}

async::Task<void> AgentNameRegistry::unregister_agent_name(std::string session_id, std::string team_name,
                                                           std::string agent_name) {
  auto guard = co_await mutex_.lock();
  // An unknown name is no error, and the team's map stays in place even when its last name goes.
  if (auto* team = find_team_entry(names_, session_id, team_name)) team->erase(agent_name);
}

async::Task<void> AgentNameRegistry::remove_team_names(std::string session_id, std::string team_name) {
  auto guard = co_await mutex_.lock();
  auto s = names_.find(session_id);
  if (s != names_.end()) s->second.erase(team_name);
}

async::Task<void> AgentNameRegistry::clear_session(std::string session_id) {
  auto guard = co_await mutex_.lock();
  names_.erase(session_id);
}

}  // namespace tarvo::runtime::agent
