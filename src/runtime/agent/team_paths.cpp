/*
 * Joins path pieces onto the conversation folder; paths that need a team go through bound, while
 * team_dir and team_tasks_dir deal with a missing team themselves.
 */
#include "runtime/agent/team_paths.h"

#include <stdexcept>

namespace tarvo::runtime::agent {
namespace {
// `what` only labels the exception text. With root `c` and team `a` the result is `c/teams/a`, the
// base that the config, chat and teammates paths extend.
std::filesystem::path bound(const TeamPaths& p, const char* what) {
  if (!p.team) throw std::logic_error(std::string(what) + " requires team-bound TeamPaths");
  return p.root / "teams" / *p.team;
}
}  // namespace

std::optional<std::filesystem::path> TeamPaths::team_dir() const {
  if (!team) return std::nullopt;
  return root / "teams" / *team;
}

std::filesystem::path TeamPaths::team_config_path() const {
  return bound(*this, "config_json") / "config.json";
}

std::filesystem::path TeamPaths::team_tasks_dir() const {
  if (!team) return root / "tasks";
  return root / "teams" / *team / "tasks";
}

std::filesystem::path TeamPaths::teammates_dir() const { return bound(*this, "teammates_dir") / "teammates"; }

std::filesystem::path TeamPaths::teammate_transcript_path(const std::string& agent_id) const {
  return teammates_dir() / (agent_id + ".jsonl");
}

std::filesystem::path TeamPaths::team_chat_jsonl() const {
  return bound(*this, "team_chat_jsonl") / "team-chat.jsonl";
}

}  // namespace tarvo::runtime::agent
