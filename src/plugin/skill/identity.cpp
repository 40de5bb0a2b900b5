#include "plugin/skill/identity.h"

#include <array>
#include <system_error>

#include "common/file_name.h"
#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

std::string_view scope_log_name(SkillScope scope) {
  switch (scope) {
    case SkillScope::Workspace:
      return "Workspace";
    case SkillScope::User:
      return "User";
    case SkillScope::Tenant:
      return "Tenant";
    case SkillScope::Global:
      return "Global";
    case SkillScope::AgentGlobal:
      return "AgentGlobal";
  }
  return "Global";
}

std::string_view scope_wire_name(SkillScope scope) {
  switch (scope) {
    case SkillScope::Workspace:
      return "workspace";
    case SkillScope::User:
      return "user";
    case SkillScope::Tenant:
      return "tenant";
    case SkillScope::Global:
      return "global";
    case SkillScope::AgentGlobal:
      return "agentGlobal";
  }
  return "global";
}

std::string canonical_skill_id_text_windows(std::string text) {
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with("//?/UNC/"))
    text = "//" + text.substr(8);
  else if (text.starts_with("//?/"))
    text.erase(0, 4);
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 32);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<std::string> canonicalize_skill_dir(const fs::path& folder) {
  auto resolved = platform::final_path(folder);
  if (!resolved) return fail(resolved.error().context("resolve skill directory " + folder.string()));
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) return fail("skill path is not a directory: " + resolved->string());
  if (!fs::is_regular_file(*resolved / "SKILL.md", ec))
    return fail("skill directory is missing SKILL.md: " + resolved->string());
  // A resolved POSIX path has no drive, no extended prefix and no backslash separators; only the
  // trailing-separator rule applies.
  std::string text = unicode::to_valid_utf8_lossy(resolved->string());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_valid_skill_dir_name(std::string_view name) {
  if (!name.empty() && (name[0] == '.' || name[0] == '_')) return false;
  return validate_file_name(name).has_value();
}

bool is_valid_skill_id(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

bool is_required_global_skill(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kRequired = {
      "create-skill", "skill-creator", "dws", "dingtalk-workspace", "browser", "find-skills"};
  for (auto r : kRequired)
    if (name == r) return true;
  return false;
}

}  // namespace tarvo::plugin::skill
