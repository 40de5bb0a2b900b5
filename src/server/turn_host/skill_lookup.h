#pragma once
// The skills a conversation sees: the account's registry, or for a conversation with a work folder a
// snapshot that adds the folder's own skills; which of them are enabled; the listing the Skill tool is
// described with, and the id of the skill in a folder.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/skill/registry.h"
#include "server/turn_host/skills_listing.h"

namespace tarvo::server::turn_host {

struct ChatRuntime;

// The registered skill with that id unless the user switched it off; workspace skills cannot be switched off.
const plugin::skill::LoadedSkill* find_enabled_skill(const plugin::skill::SkillIndex& index,
                                                     const std::string& id,
                                                     const std::set<std::string>& disabled_ids);

// What the listing shows of one skill: its front-matter name, display label and localized labels.
ListedSkill listed_skill_of(const plugin::skill::LoadedSkill& skill);

// With an authorized work folder, a fresh snapshot that adds the folder's skills; else the account's
// registry itself.
plugin::skill::SharedSkillRegistry skill_registry_for_conversation(const ChatRuntime& state,
                                                                   const std::string& conversation_id);

// The enabled skills of the conversation as the listing text; empty without any.
std::string conversation_skills_listing(const ChatRuntime& state, const std::string& conversation_id);

// The id of the enabled registered skill whose canonical folder is `folder` (a folder holding SKILL.md).
std::optional<std::string> resolve_conversation_skill_id(const ChatRuntime& state,
                                                         const std::filesystem::path& folder,
                                                         const std::string& conversation_id);

}  // namespace tarvo::server::turn_host
