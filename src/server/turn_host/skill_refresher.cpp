#include "server/turn_host/skill_refresher.h"

#include <mutex>

#include "storage/current_user_storage.h"
#include "storage/tarvo_home.h"

namespace tarvo::server::turn_host {

namespace skill = plugin::skill;

RuntimeSkillRegistryRefresher::RuntimeSkillRegistryRefresher(
    std::optional<std::filesystem::path> work_folder, skill::SharedSkillRegistry registry,
    std::shared_ptr<storage::CurrentUserStorage> user_storage, skill::SharedSkillRegistry base)
    : work_folder_(std::move(work_folder)),
      registry_(std::move(registry)),
      user_storage_(std::move(user_storage)),
      base_(std::move(base)) {}

std::string RuntimeSkillRegistryRefresher::debug_text() const {
  return "RuntimeSkillRegistryRefresher { .. }";
}

std::vector<skill::SkillRoot> refresh_skill_roots(const storage::CurrentUserStorage* user_storage) {
  std::optional<std::filesystem::path> user_root;
  std::filesystem::path data_home;
  if (user_storage) {
    data_home = user_storage->data_home();
    if (auto paths = user_storage->paths()) user_root = paths->user_root;
  } else {
    data_home = storage::registered_data_home_dir();
  }
  return skill::standard_skill_roots(user_root, data_home, storage::home_agents_skills_dir(data_home));
}

Status RuntimeSkillRegistryRefresher::refresh() {
  const auto& target = base_ ? base_ : registry_;
  auto loaded = skill::scan_skill_dir(refresh_skill_roots(user_storage_.get()));
  if (!loaded) return fail("load_skill_roots failed: " + loaded.error().message());
  {
    // std::mutex cannot be poisoned: a writer that throws releases it with the old index intact.
    std::lock_guard lock(target->mutex);
    target->index = std::move(*loaded);
  }
  if (work_folder_ && registry_ != target) {
    // The snapshot copies the base under its lock; the served registry is locked only afterwards, so the
    // two locks are never held together.
    auto snapshot = skill::load_skill_registry_snapshot(*target, *work_folder_);
    std::lock_guard lock(registry_->mutex);
    registry_->index = std::move(snapshot->index);
  }
  return {};
}

}  // namespace tarvo::server::turn_host
