/*
 * Builds a skill index from disk on each call and keeps nothing between calls. An account's folder
 * provider gives the user root, which joins the data home and the agent-global folder as scan
 * roots; the scanned skills are then indexed in a new registry. Storage and scan errors come back
 * as API errors.
 */
#include "web_api/skills/skill_registry_scan.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "plugin/skill/registry.h"
#include "plugin/skill/loader.h"
#include "storage/skill_enablement_store.h"
#include "storage/tarvo_home.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

namespace sk = plugin::skill;

ApiResult<storage::UserPaths> skill_user_paths(const WebApiState* api) {
  if (!api || !core(*api).user_storage) return tl::unexpected(not_signed_in_error());
  auto paths = core(*api).user_storage->require_paths();
  if (!paths) return tl::unexpected(api_error_from_general_error(paths.error()));
  return std::move(*paths);
}

std::filesystem::path skill_data_home(const WebApiState& api) {
  return core(api).data_home ? *core(api).data_home : core(api).boot.data_home;
}

ApiResult<sk::SharedSkillRegistry> list_skills_for_api(const WebApiState& api) {
  auto paths = skill_user_paths(&api);
  // This check proves user_storage is set before the next line dereferences it; the other overload
  // then asks for the paths itself.
  if (!paths) return tl::unexpected(paths.error());
  return list_skills_for_api(api, *core(api).user_storage);
}

ApiResult<sk::SharedSkillRegistry> list_skills_for_api(const WebApiState& api,
                                                       const storage::UserPathsProvider& account) {
  auto paths = account.require_paths();
  if (!paths) return tl::unexpected(api_error_from_general_error(paths.error()));
  const std::filesystem::path data_home = skill_data_home(api);
  auto scanned = sk::scan_skill_dir(
      sk::standard_skill_roots(paths->user_root, data_home, storage::home_agents_skills_dir(data_home)));
  if (!scanned) return tl::unexpected(api_error_from_general_error(scanned.error()));
  std::vector<sk::LoadedSkill> skills;
  skills.reserve(scanned->size());
  // Only the skills are kept; the scan's keys are dropped and build_skill_index makes its own.
  for (auto& [id, skill] : *scanned) skills.push_back(std::move(skill));
  auto registry = std::make_shared<sk::SkillRegistry>();
  registry->index = sk::build_skill_index(std::move(skills));
  return registry;
}

}  // namespace tarvo::web_api
