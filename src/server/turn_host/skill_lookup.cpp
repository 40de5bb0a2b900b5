/*
 * Works out which skills a conversation can use, either as a listing text or as one resolved id.
 * Both routes first pick the conversation's registry, then hold its mutex while they read the
 * disabled ids and test entries with find_enabled_skill. What these two routes return is copied,
 * so no pointer into the index outlives the lock.
 */
#include "server/turn_host/skill_lookup.h"

#include <mutex>

#include "plugin/skill/enablement.h"
#include "plugin/skill/identity.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"

namespace tarvo::server::turn_host {

namespace skill = plugin::skill;

// The result points into `index`, so it is good only while that entry stays in place; for a
// registry's index, keep its mutex locked while using it.
const skill::LoadedSkill* find_enabled_skill(const skill::SkillIndex& index, const std::string& id,
                                             const std::set<std::string>& disabled_ids) {
  auto it = index.find(id);
  if (it == index.end()) return nullptr;
  if (it->second.scope != skill::SkillScope::Workspace && disabled_ids.count(id)) return nullptr;
  return &it->second;
}

ListedSkill listed_skill_of(const skill::LoadedSkill& s) {
  ListedSkill out;
  out.id = s.id;
  out.name = s.frontmatter.name;
  out.description = s.frontmatter.description;
  out.when_to_use = s.frontmatter.when_to_use;
  out.display_label = s.frontmatter.metadata.label;
  for (const auto& [locale, text] : s.frontmatter.metadata.display_i18n)
    out.localized_labels[locale] = text.name;
  return out;
}

skill::SharedSkillRegistry skill_registry_for_conversation(const ChatRuntime& state,
                                                           const std::string& conversation_id) {
  // An empty registry stands in for an absent one, so the snapshot below has a base to start from.
  auto registry = state.skill_registry ? state.skill_registry : std::make_shared<skill::SkillRegistry>();
  if (auto folder = ensure_default_folder(state.meta_reader.get(), conversation_id))
    return skill::load_skill_registry_snapshot(*registry, folder->path);
  return registry;
}

namespace {
std::set<std::string> disabled_ids(const ChatRuntime& state, const skill::SkillIndex& index) {
  // Without an enablement store no skill counts as switched off.
  if (!state.skill_enablement) return {};
  return skill::load_disabled_skill_ids(*state.skill_enablement, index);
}
}  // namespace

std::string conversation_skills_listing(const ChatRuntime& state, const std::string& conversation_id) {
  auto registry = skill_registry_for_conversation(state, conversation_id);
  std::vector<ListedSkill> skills;
  {
    std::lock_guard lock(registry->mutex);
    const auto disabled = disabled_ids(state, registry->index);
    for (const auto& [id, s] : registry->index)
      if (find_enabled_skill(registry->index, id, disabled)) skills.push_back(listed_skill_of(s));
  }
  // Runs after the lock is released, which is possible because `skills` holds copies.
  return build_skills_listing_text(std::move(skills));
}

std::optional<std::string> resolve_conversation_skill_id(const ChatRuntime& state,
                                                         const std::filesystem::path& folder,
                                                         const std::string& conversation_id) {
  auto canonical = skill::canonicalize_skill_dir(folder);
  if (!canonical) return std::nullopt;
  auto registry = skill_registry_for_conversation(state, conversation_id);
  std::lock_guard lock(registry->mutex);
  // The index is keyed by the canonical folder, so the canonical text is itself the lookup key.
  const auto* found = find_enabled_skill(registry->index, *canonical, disabled_ids(state, registry->index));
  if (!found) return std::nullopt;
  return found->id;
}

}  // namespace tarvo::server::turn_host
