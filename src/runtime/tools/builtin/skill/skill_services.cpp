/*
 * Looks skills up by package name, picks the names they show, swaps the registry's contents and
 * takes a skill off the stored disabled list. None of the index functions locks anything itself.
 * The enablement update reads, changes and saves in one call, and stops at the first step that
 * fails.
 */
#include "runtime/tools/builtin/skill/skill_services.h"

#include <system_error>
#include <utility>

#include "common/unicode.h"
#include "plugin/skill/frontmatter.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace fs = std::filesystem;
using plugin::skill::LoadedSkill;
using plugin::skill::SkillIndex;
using plugin::skill::SkillScope;

bool is_switchable_scope(SkillScope scope) {
  return scope == SkillScope::User || scope == SkillScope::Tenant || scope == SkillScope::Global;
}

// The pointer goes into `index` itself, so it holds only while that entry stays there. It is null
// when the name resolves to no id or the id has no entry.
const LoadedSkill* find_skill_by_name(const SkillIndex& index, std::string_view name) {
  std::optional<std::string> id = plugin::skill::resolve_skill_id_by_name(index, name);
  if (!id) return nullptr;
  auto found = index.find(*id);
  return found == index.end() ? nullptr : &found->second;
}

std::string skill_name(const LoadedSkill& skill) {
  // Trimming only tests for blankness: a name of "  " falls back to the package name, while " pdf
  // " is returned with its spaces.
  if (!unicode::trim(skill.frontmatter.name).empty()) return skill.frontmatter.name;
  return skill.name;
}

std::string skill_display_name(const LoadedSkill& skill) {
  const auto& label = skill.frontmatter.metadata.label;
  if (label && !unicode::trim(*label).empty()) return *label;
  return skill_name(skill);
}

void replace_skill_index_entries(plugin::skill::SkillRegistry& registry, SkillIndex entries) {
  // std::map keeps no capacity worth keeping; clearing then inserting is the whole replacement.
  registry.index.clear();
  for (auto& [id, skill] : entries) registry.index.insert_or_assign(id, std::move(skill));
  if (!registry.loaded_bodies.empty()) registry.loaded_bodies.clear();
}

Result<std::set<std::string>> refresh_skill_enablement(const plugin::skill::SkillEnablementStore& store,
                                                       const std::string& skill_id,
                                                       const std::string& package_name) {
  auto path = store.config_path();
  if (!path) return fail(path.error());
  std::set<std::string> disabled;
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    auto text = plugin::skill::read_utf8_file(*path);
    if (!text) return fail(text.error().context("read skill enablement '" + path->string() + "'"));
    auto ids = plugin::skill::parse_skill_enablement_state(*text);
    if (!ids) return fail(ids.error().context("parse skill enablement '" + path->string() + "'"));
    disabled = std::move(*ids);
  }
  // Erasing can only shrink the set, so the sizes tell whether anything went: {"a", "b"} without
  // "a" goes from 2 to 1 and is saved. With no file the set is empty and nothing is written.
  const std::size_t before = disabled.size();
  disabled.erase(skill_id);
  disabled.erase(package_name);
  if (disabled.size() != before) {
    if (auto saved = store.save(disabled); !saved) return fail(saved.error());
  }
  return disabled;
}

}  // namespace tarvo::runtime::tools::builtin::skill
