#pragma once
// The skill index behind a lock, the standard skills roots, a workspace's own skills and the per-turn
// snapshot that joins them.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin/skill/loader.h"

namespace tarvo::plugin::skill {

// One index shared by every holder; every read or change takes `mutex`. Never held while files are read.
struct SkillRegistry {
  mutable std::mutex mutex;
  SkillIndex index;
  // The body each skill was last loaded with (after substitution), by skill id.
  std::map<std::string, std::string> loaded_bodies;
};
using SharedSkillRegistry = std::shared_ptr<SkillRegistry>;

// Each skill under its id in list order; a later skill of the same id replaces the earlier.
SkillIndex build_skill_index(std::vector<LoadedSkill> skills);
// Replaces the registry's whole contents (under its lock) as build_skill_index would build them.
void replace_skills(SkillRegistry& registry, std::vector<LoadedSkill> skills);

// Every id of the index, ascending by bytes. The caller holds the index's lock.
std::vector<std::string> sorted_skill_ids(const SkillIndex& index);

// The standard roots in order: the signed-in user's `skills` (when a user scope is active), the data
// home's `skills`, and the profile's agent skills folder (when home_agents_skills_dir answers one).
std::vector<SkillRoot> standard_skill_roots(const std::optional<std::filesystem::path>& user_root,
                                            const std::filesystem::path& data_home,
                                            const std::optional<std::filesystem::path>& agents_skills_dir);

// At most the first 12 sorted candidates of W/SKILL.md, W/.agents/skills/*/SKILL.md, W/skills/*/SKILL.md
// (entries that are links are not candidates). Each must be a regular file itself, resolve inside W and
// parse. Never fails; logs nothing.
std::vector<LoadedSkill> load_workspace_skills(const std::filesystem::path& workspace);

// A new registry holding the source's skills plus the workspace's (a workspace skill wins on the same id).
// The source's lock is held only to copy its skills.
SharedSkillRegistry load_skill_registry_snapshot(const SkillRegistry& registry,
                                                 const std::filesystem::path& workspace);

}  // namespace tarvo::plugin::skill
