/*
 * Keeps the teams and the active team name of each session in memory behind coroutines. A member
 * that touches a map takes that map's lock first and holds the guard until the coroutine ends, so
 * its lookup and change are one step to other callers. Results leave as values, never as pointers
 * into the maps. Parameters are taken by value so that they live in the coroutine frame across the
 * wait for the lock.
 */
#include "runtime/agent/team_registries.h"

#include "common/async/task.h"
#include "runtime/agent/team_scoped_map.h"

namespace tarvo::runtime::agent {

async::Task<std::optional<std::string>> TeamRegistry::active_team_name(std::string conversation_id) {
  co_return co_await get_active_team_name(std::move(conversation_id));
}

async::Task<std::optional<std::string>> TeamRegistry::get_active_team_name(std::string session_id) {
  auto guard = co_await active_mutex_.lock();
  auto it = active_.find(session_id);
  if (it == active_.end()) co_return std::nullopt;
  co_return it->second;
}

async::Task<void> TeamRegistry::set_active_team_name(std::string session_id, std::string team_name) {
  auto guard = co_await active_mutex_.lock();
  active_.insert_or_assign(std::move(session_id), std::move(team_name));
}

async::Task<bool> TeamRegistry::clear_active_team_if(std::string session_id, std::string team_name) {
  auto guard = co_await active_mutex_.lock();
  auto it = active_.find(session_id);
  // Compare and erase share one lock, so a name set by another caller cannot slip in between and
  // be lost: with `b` active, clearing `a` returns false and leaves `b`.
  if (it == active_.end() || it->second != team_name) co_return false;
  active_.erase(it);
  co_return true;
}

async::Task<void> TeamRegistry::clear_active_team_name(std::string session_id) {
  auto guard = co_await active_mutex_.lock();
  active_.erase(session_id);
}

async::Task<std::optional<TeamHandle>> TeamRegistry::get_team_handle(std::string session_id,
                                                                     std::string team_name) {
  auto guard = co_await teams_mutex_.lock();
  // The pointer is good only under the lock, so the handle is copied out before the guard goes.
  if (const TeamHandle* team = find_team_entry(teams_, session_id, team_name)) co_return *team;
  co_return std::nullopt;
}

async::Task<bool> TeamRegistry::insert_team(std::string session_id, std::string team_name,
                                            TeamHandle handle) {
  auto guard = co_await teams_mutex_.lock();
  // operator[] makes the session's entry on first use; try_emplace leaves an existing team
  // untouched and reports that through `second`.
  co_return teams_[std::move(session_id)].try_emplace(std::move(team_name), std::move(handle)).second;
}

async::Task<std::vector<std::pair<std::string, TeamHandle>>> TeamRegistry::list_session_teams(
    std::string session_id) {
  std::vector<std::pair<std::string, TeamHandle>> out;
  auto guard = co_await teams_mutex_.lock();
  auto session = teams_.find(session_id);
  if (session != teams_.end()) {
    for (const auto& [name, handle] : session->second) out.emplace_back(name, handle);
  }
  co_return out;
}

async::Task<std::optional<TeamHandle>> TeamRegistry::remove_team_entry(std::string session_id,
                                                                       std::string team_name) {
  std::optional<TeamHandle> removed;
  auto guard = co_await teams_mutex_.lock();
  auto session = teams_.find(session_id);
  if (session == teams_.end()) co_return std::nullopt;
  auto team = session->second.find(team_name);
  if (team != session->second.end()) {
    removed = std::move(team->second);
    session->second.erase(team);
  }
  // With teams `a` and `b`, removing `a` keeps the session's entry; removing `b` as well drops it,
  // and has_session_entry turns false.
  if (session->second.empty()) teams_.erase(session);
  co_return removed;
}

async::Task<void> TeamRegistry::clear_session_teams(std::string session_id) {
  auto guard = co_await teams_mutex_.lock();
  teams_.erase(session_id);
}

async::Task<bool> TeamRegistry::has_session_entry(std::string session_id) {
  auto guard = co_await teams_mutex_.lock();
  co_return teams_.contains(session_id);
}

async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id) {
  // `registry` is held by value, so the object outlives the wait below even if the caller lets go
  // of its own pointer.
  if (!registry) co_return std::nullopt;
  co_return co_await registry->active_team_name(std::move(conversation_id));
}

}  // namespace tarvo::runtime::agent
