#pragma once
// Where a skill comes from, its id, and the folder-name rules that decide which folders count as skills.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::plugin::skill {

// In precedence order: the earlier scope wins when skills share a name.
enum class SkillScope { Workspace = 0, User = 1, Tenant = 2, Global = 3, AgentGlobal = 4 };

// "Workspace", "User", ... as log lines write it.
std::string_view scope_log_name(SkillScope scope);
// "workspace", "user", "tenant", "global", "agentGlobal" as the front end receives it.
std::string_view scope_wire_name(SkillScope scope);

// The id of a skill folder: its fully resolved absolute path as text (lossy UTF-8), without trailing "/".
// Errors: "resolve skill directory <path>" (cause: the OS error), "skill path is not a directory:
// <resolved>", "skill directory is missing SKILL.md: <resolved>".
Result<std::string> canonicalize_skill_dir(const std::filesystem::path& folder);

// The text rule of an id for a resolved Windows path: "\" to "/", "//?/UNC/" to "//", "//?/" dropped,
// drive letter upper-cased, trailing "/" removed while longer than one character. Kept as a pure function;
// paths here never take the Windows forms.
std::string canonical_skill_id_text_windows(std::string text);

// False for a name starting with "." or "_"; otherwise the file-name rule decides.
bool is_valid_skill_dir_name(std::string_view name);
// 1 to 64 of [a-z0-9_-], the first [a-z0-9].
bool is_valid_skill_id(std::string_view name);
// The six global skills the global sync keeps.
bool is_required_global_skill(std::string_view name);

}  // namespace tarvo::plugin::skill
