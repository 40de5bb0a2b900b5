#pragma once
// The per-call view the path policy reads: where reading is free, what the user granted or the run denied,
// the turn's workspace and additional directories, and the mode. Built for each call by the turn's
// permission context builder from the permission store's path grants.
#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/run/permission_mode.h"
#include "runtime/permissions/permission_rules.h"

namespace tarvo::runtime::tools {

// A folder with where its grant came from (persistent: a workspace or user scope). The decision never
// reads the flag.
struct PathRoot {
  std::filesystem::path path;
  bool persistent = false;

  bool operator==(const PathRoot&) const = default;
};

struct PathPermissionContext {
  std::vector<PathRoot> read_roots;        // reading is free here unless the path is sensitive (home added)
  std::vector<permissions::PathGrant> allow_rules;  // the pathAllowRules of all scopes
  std::vector<permissions::PathGrant> deny_rules;   // path denials of the conversation's current run
  std::optional<PathRoot> workspace_root;  // the turn's authorised workspace
  std::vector<PathRoot> additional_dirs;   // each folder once
  run::PermissionMode mode = run::PermissionMode::Default;
  // The temporary directories when the caller knows them already; none: temporary_directories(), read at
  // each check.
  std::optional<std::vector<std::filesystem::path>> temporary_dirs;

  bool operator==(const PathPermissionContext&) const = default;
};

}  // namespace tarvo::runtime::tools
