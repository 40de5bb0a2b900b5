#pragma once
// Where a team's files lie under its conversation folder. Pure path arithmetic; nothing touches the disk.
// Asking a path that needs a team of paths that have none is a caller's bug and throws std::logic_error.
#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::runtime::agent {

struct TeamPaths {
  std::filesystem::path root;  // the conversation folder
  std::optional<std::string> team;

  // root/teams/<team>; none without a team.
  std::optional<std::filesystem::path> team_dir() const;
  std::filesystem::path team_config_path() const;
  // The team's task folder, or root/tasks without a team.
  std::filesystem::path team_tasks_dir() const;
  std::filesystem::path teammates_dir() const;
  std::filesystem::path teammate_transcript_path(const std::string& agent_id) const;
  std::filesystem::path team_chat_jsonl() const;
};

}  // namespace tarvo::runtime::agent
