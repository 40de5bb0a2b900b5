#pragma once
// The registries of a session's teams (agent names, inboxes, cancellation handles, team handles) keep their
// values by session, then team; these are the lookups they share, made under each registry's own lock.
#include <map>
#include <string>

namespace tarvo::runtime::agent {

template <class V>
using TeamScopedMap = std::map<std::string, std::map<std::string, V>>;

// The value of one team of one session; null when either key is absent.
template <class V>
V* find_team_entry(TeamScopedMap<V>& map, const std::string& session_id, const std::string& team_name) {
  auto session = map.find(session_id);
  if (session == map.end()) return nullptr;
  auto team = session->second.find(team_name);
  return team == session->second.end() ? nullptr : &team->second;
}

// The value under `key` in one team of one session; null when any of the three keys is absent.
template <class V>
V* find_team_member_entry(TeamScopedMap<std::map<std::string, V>>& map, const std::string& session_id,
                          const std::string& team_name, const std::string& key) {
  auto* team = find_team_entry(map, session_id, team_name);
  if (team == nullptr) return nullptr;
  auto member = team->find(key);
  return member == team->end() ? nullptr : &member->second;
}

}  // namespace tarvo::runtime::agent
