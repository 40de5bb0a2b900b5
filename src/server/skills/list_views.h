#pragma once
// The skills page's rows: one item per skill of an index, ordered by skill id.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/skill/registry.h"

namespace tarvo::server::skills {

struct SkillListItem {
  std::string id;
  std::string package_id;
  std::string display_name;
  std::string display_name_en;
  std::string description;
  std::string short_description_en;
  // `icon` is always null.
  std::optional<std::string> category;
  std::string source;
  std::optional<std::string> updated_at;
  std::optional<std::string> version;
  bool enabled = true;
  bool read_only = false;
  bool invocable = true;
  bool toggleable = false;
  std::string trigger_text;
};

// Takes the registry's lock for the whole call (one metadata read per skill) and releases it.
std::vector<SkillListItem> list_skill_views(const plugin::skill::SkillRegistry& registry,
                                            const std::set<std::string>& disabled);

// The sixteen keys in declared order: id, packageId, displayName, displayNameEn, description,
// shortDescriptionEn, icon, category, source, updatedAt, version, enabled, readOnly, invocable,
// toggleable, triggerText.
nlohmann::ordered_json serialize_SkillListItem(const SkillListItem& item);

// The folder's modification time as "2025-03-04T05:06:07+00:00" (a fraction of 3, 6 or 9 digits only when
// not zero); none when it cannot be read or lies before 1970.
std::optional<std::string> folder_updated_at(const std::filesystem::path& folder);

}  // namespace tarvo::server::skills
