/*
 * Gathers what the plugin layer needs to list the skill roots; when storage.paths() yields
 * nothing, the user root is passed as an empty optional and the data home still counts.
 */
#include "storage/skill_enablement_store.h"

#include <optional>

#include "plugin/skill/registry.h"
#include "storage/tarvo_home.h"

namespace tarvo::storage {

std::vector<plugin::skill::SkillRoot> standard_skill_roots(const CurrentUserStorage& storage,
                                                           const std::filesystem::path& data_home) {
  std::optional<std::filesystem::path> user_root;
  if (auto paths = storage.paths()) user_root = paths->user_root;
  return plugin::skill::standard_skill_roots(user_root, data_home, home_agents_skills_dir(data_home));
}

}  // namespace tarvo::storage
