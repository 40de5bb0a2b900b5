#pragma once
// The skills a user has switched off: one set of skill ids in the user's skillsConfig.json. Everything
// else is enabled.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin/skill/loader.h"

namespace tarvo::plugin::skill {

inline constexpr std::string_view kSkillEnablementTarget = "app_lib::plugin::skill::enablement";

// Where the active user's file is and how a set is written. The storage layer's active user scope plugs
// in (storage/skill_enablement_store.h): skills_config_path and save_skill_enablement.
class SkillEnablementStore {
 public:
  virtual ~SkillEnablementStore() = default;
  // The file's path, or "未登录，无法读写技能配置" when nobody is signed in.
  virtual Result<std::filesystem::path> config_path() const = 0;
  // Writes the set (pretty, two spaces, ids in byte order, no final newline) atomically.
  virtual Status save(const std::set<std::string>& disabled_skill_ids) const = 0;
};

// The member `disabledSkillIds` of an object, or the array form [[ids...]]; duplicates collapse.
Result<std::set<std::string>> parse_skill_enablement_state(std::string_view text);

// The set exactly as stored. Never fails: a missing file gives the empty set silently; any other failure
// logs "[skill-enablement] load failed, default enabled: <message>" and gives the empty set. Never writes.
std::set<std::string> read_disabled_skill_ids(const SkillEnablementStore& store);

// The stored set with legacy names replaced by ids; stored again only when the set changed. The caller
// holds the index's lock.
std::set<std::string> load_disabled_skill_ids(const SkillEnablementStore& store, const SkillIndex& index);

// The id of the skill of exactly that name whose scope ranks first; on a tie the smaller id.
std::optional<std::string> resolve_skill_id_by_name(const SkillIndex& index, std::string_view name);

}  // namespace tarvo::plugin::skill
