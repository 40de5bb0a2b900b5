#pragma once
// What a turn tells the model about skills: the skills the user selected, the skill folders of the
// workspace, the "Available tools" reminder and the selected-skills section of the dynamic context.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::runtime::chat {

inline constexpr std::size_t kMaxWorkspaceSkillDirs = 12;
inline constexpr const char* kSelectedSkillsUnavailableReply =
    "当前会话模式无法加载所选技能，请切换到支持 Skill 工具的会话后重试。";

// The name of a tool definition: its "name", or "function"."name"; none when neither is a string.
std::optional<std::string> tool_definition_name(const nlohmann::json& definition);

// A "Skill" definition exists and the allowed set (when there is one) lets it through.
bool skill_tool_available(const std::vector<nlohmann::json>& definitions,
                          const std::optional<std::set<std::string>>& allowed);

// Skill references of the queued messages (in their order), then of the user text; each once.
std::vector<std::string> collect_selected_skill_refs(const std::vector<std::string>& queued_texts,
                                                     const std::string& user_text);

// Skill folders of the root (the authorized workspace when there is one): the root itself, then
// ".agents/skills/*" and "skills/*"; real folders holding a SKILL.md file, sorted, each once, at most 12.
std::vector<std::string> workspace_skill_dirs(const std::string& workspace_root,
                                              const std::optional<std::string>& authorized_workspace);
// The section listing those folders under its header; empty when there are none.
std::string render_workspace_skills_section(const std::string& workspace_root,
                                            const std::optional<std::string>& authorized_workspace);

// The workspace section and the skills listing joined by a blank line, or whichever is not empty.
std::string join_skills_text(const std::string& workspace_section, const std::string& listing);

// At most one text: the sorted, distinct tool names that pass the allowed set, as a reminder.
std::vector<std::string> render_available_tools_reminder(const std::vector<nlohmann::json>& definitions,
                                                         const std::optional<std::set<std::string>>& allowed);

// The section that tells the model to load every selected skill this turn; empty for no ids.
std::string render_selected_skills_section(const std::vector<std::string>& skill_ids);

// "selected skills require the unavailable Skill tool: a, b".
std::string selected_skills_unavailable_error(const std::vector<std::string>& skill_ids);

}  // namespace tarvo::runtime::chat
