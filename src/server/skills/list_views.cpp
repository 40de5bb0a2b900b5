/*
 * Builds the skills page's rows from the registry and turns a row into JSON. list_skill_views
 * walks the sorted ids under the registry's lock, and item_of fills each row from the skill's
 * front matter, its scope, the set of disabled ids and the folder's modification time.
 * Serialization is a separate step that needs only the finished row, not the registry or its lock.
 */
#include "server/skills/list_views.h"

#include <sys/stat.h>

#include <chrono>

#include "common/time_text.h"

namespace tarvo::server::skills {

namespace sk = plugin::skill;

namespace {

// Any scope not named here, including one added later, yields a row that is read-only and shown as
// enabled.
bool toggleable_scope(sk::SkillScope scope) {
  return scope == sk::SkillScope::User || scope == sk::SkillScope::Tenant || scope == sk::SkillScope::Global;
}

SkillListItem item_of(const sk::LoadedSkill& skill, const std::set<std::string>& disabled) {
  const auto& fm = skill.frontmatter;
  SkillListItem item;
  item.id = skill.id;
  item.package_id = skill.name;
  item.display_name = fm.metadata.label ? *fm.metadata.label : fm.name;
  // Without an "en-US" entry both English fields stay empty strings; they are not optional, so
  // they never become null in the JSON.
  if (auto en = fm.metadata.display_i18n.find("en-US"); en != fm.metadata.display_i18n.end()) {
    item.display_name_en = en->second.name.value_or("");
    item.short_description_en = en->second.description.value_or("");
  }
  item.description = fm.description;
  item.category = fm.category;
  item.source = std::string(sk::scope_wire_name(skill.scope));
  item.updated_at = folder_updated_at(skill.path);
  item.version = fm.version;
  const bool toggleable = toggleable_scope(skill.scope);
  // The disabled set counts only for toggleable scopes: an id of another scope listed there still
  // shows as enabled.
  item.enabled = toggleable ? disabled.count(skill.id) == 0 : true;
  item.read_only = !toggleable;
  item.invocable = fm.user_invocable;
  item.toggleable = toggleable;
  item.trigger_text = "/" + fm.name;
  return item;
}

}  // namespace

std::optional<std::string> folder_updated_at(const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Seconds and nanoseconds are joined before the cast, so 1 s and 500000000 ns become 1.5 s after
  // the epoch and the fraction reaches the text.
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return format_rfc3339(UtcTime(std::chrono::duration_cast<UtcTime::duration>(since_epoch)));
}

std::vector<SkillListItem> list_skill_views(const sk::SkillRegistry& registry,
                                            const std::set<std::string>& disabled) {
  std::lock_guard lock(registry.mutex);
  std::vector<SkillListItem> items;
  const auto ids = sk::sorted_skill_ids(registry.index);
  items.reserve(ids.size());
  // at() throws for an unknown id; the lock held since before the ids were taken keeps them and
  // the index in step.
  for (const auto& id : ids) items.push_back(item_of(registry.index.at(id), disabled));
  return items;
}

nlohmann::ordered_json serialize_SkillListItem(const SkillListItem& item) {
  // An absent value becomes null instead of dropping its key, so each row has the same set of
  // keys.
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["packageId"] = item.package_id;
  out["displayName"] = item.display_name;
  out["displayNameEn"] = item.display_name_en;
  out["description"] = item.description;
  out["shortDescriptionEn"] = item.short_description_en;
  out["icon"] = nullptr;
  out["category"] = opt(item.category);
  out["source"] = item.source;
  out["updatedAt"] = opt(item.updated_at);
  out["version"] = opt(item.version);
  out["enabled"] = item.enabled;
  out["readOnly"] = item.read_only;
  out["invocable"] = item.invocable;
  out["toggleable"] = item.toggleable;
  out["triggerText"] = item.trigger_text;
  return out;
}

}  // namespace tarvo::server::skills
