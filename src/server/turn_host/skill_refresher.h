#pragma once
// Rebuilds a skill registry from the skill roots on disk when skill files changed. The account's refresher
// serves the account's registry; a work folder's refresher serves a turn's registry (the account's skills
// plus the folder's) and refreshes the account's registry, its base, first.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "plugin/skill/registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::server::turn_host {

class RuntimeSkillRegistryRefresher final : public runtime::tools::builtin::skill::SkillRegistryRefresher {
 public:
  RuntimeSkillRegistryRefresher(std::optional<std::filesystem::path> work_folder,
                                plugin::skill::SharedSkillRegistry registry,
                                std::shared_ptr<storage::CurrentUserStorage> user_storage,
                                plugin::skill::SharedSkillRegistry base = nullptr);

  // "RuntimeSkillRegistryRefresher { .. }": the members stay out of logs.
  virtual std::string debug_text() const;
  // Scans the roots and swaps the new skills in whole; "load_skill_roots failed: " leaves every registry
  // as it was. Runs the scan on the calling thread.
  Status refresh() override;

  const plugin::skill::SharedSkillRegistry& registry() const { return registry_; }

 private:
  std::optional<std::filesystem::path> work_folder_;
  plugin::skill::SharedSkillRegistry registry_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  plugin::skill::SharedSkillRegistry base_;
};

// The roots a refresh scans, in order: the signed-in user's `skills` (while a user scope is active), the
// data home's `skills`, and the home `.agents/skills` when the data home is in the home folder.
std::vector<plugin::skill::SkillRoot> refresh_skill_roots(const storage::CurrentUserStorage* user_storage);

}  // namespace tarvo::server::turn_host
