/*
 * Keeps cancellation handles in a map nested by session, team and agent id, with each operation
 * doing its map work under the same asynchronous lock. Registering builds missing levels, while
 * lookup and removal search without creating any. No method triggers a handle: callers receive a
 * copy, or a whole team's map, and act on it themselves.
 */
#include "runtime/agent/cancellation_registry.h"

#include "common/async/task.h"
#include "runtime/agent/team_scoped_map.h"

namespace tarvo::runtime::agent {

async::Task<void> TeammateCancellationRegistry::register_handle(std::string session_id, std::string team_name,
                                                                std::string agent_id,
                                                                cancellation::CancellationHandle handle) {
  auto guard = co_await mutex_.lock();
  // A second handle under the same id replaces the first without triggering it.
  handles_[std::move(session_id)][std::move(team_name)].insert_or_assign(std::move(agent_id),
                                                                         std::move(handle));
}

async::Task<std::optional<cancellation::CancellationHandle>> TeammateCancellationRegistry::get_handle(
    std::string session_id, std::string team_name, std::string agent_id) {
  auto guard = co_await mutex_.lock();
  // The pointer leads into the map, so the handle is copied while the guard is still held.
  if (const cancellation::CancellationHandle* handle = find_team_member_entry(handles_, session_id, team_name, agent_id))
    co_return *handle;
  co_return std::nullopt;
}

async::Task<void> TeammateCancellationRegistry::remove_handle(std::string session_id, std::string team_name,
                                                              std::string agent_id) {
  auto guard = co_await mutex_.lock();
  if (auto* team = find_team_entry(handles_, session_id, team_name)) team->erase(agent_id);
}

async::Task<std::map<std::string, cancellation::CancellationHandle>> TeammateCancellationRegistry::take_team(
    std::string session_id, std::string team_name) {
  std::map<std::string, cancellation::CancellationHandle> out;
  auto guard = co_await mutex_.lock();
  auto s = handles_.find(session_id);
  if (s == handles_.end()) co_return out;
  auto t = s->second.find(team_name);
  if (t == s->second.end()) co_return out;
  // Moving out and erasing in one lock hold means two calls cannot both get the same handles: the
  // second finds no team and returns an empty map.
  out = std::move(t->second);
  s->second.erase(t);
  co_return out;
}

async::Task<void> TeammateCancellationRegistry::clear_session(std::string session_id) {
  auto guard = co_await mutex_.lock();
  handles_.erase(session_id);
}

}  // namespace tarvo::runtime::agent
