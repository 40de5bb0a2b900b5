#pragma once
// The active user scope as the skill code sees it: where skillsConfig.json is and how it is written, and
// the standard skills roots.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "plugin/skill/enablement.h"
#include "plugin/skill/loader.h"
#include "storage/current_user_storage.h"

namespace tarvo::storage {

// skills_config_path and save_skill_enablement of one CurrentUserStorage, which must outlive it.
class UserSkillEnablementStore final : public plugin::skill::SkillEnablementStore {
 public:
  explicit UserSkillEnablementStore(const CurrentUserStorage& storage) : storage_(storage) {}
  Result<std::filesystem::path> config_path() const override { return skills_config_path(storage_); }
  Status save(const std::set<std::string>& ids) const override {
    return save_skill_enablement(storage_, ids);
  }

 private:
  const CurrentUserStorage& storage_;
};

// The user's `skills` while a scope is active, the data home's `skills`, and the profile's agent skills
// folder when home_agents_skills_dir answers one for the data home.
std::vector<plugin::skill::SkillRoot> standard_skill_roots(const CurrentUserStorage& storage,
                                                           const std::filesystem::path& data_home);

}  // namespace tarvo::storage
