#pragma once
// What a kind of sub-agent is: its name (the `subagent_type` the model passes), description, tool lists,
// model, iteration limit, permission handling, background default and system prompt. Built-in definitions
// and the user's agents/*.md files both become an AgentDefinition; this file reads the files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::agent {

inline constexpr std::uint8_t kDigitalEmployeeSourceKind = 2;

enum class AgentPermissionMode { auto_deny, bubble };

inline auto json_enum(AgentPermissionMode) {
  using M = AgentPermissionMode;
  return tarvo::enum_names<M>({{M::auto_deny, "auto_deny"}, {M::bubble, "bubble"}});
}

// "auto_deny" / "bubble".
std::string_view agent_permission_mode_text(AgentPermissionMode mode);

struct AgentDefinition {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;  // empty: no allow-list
  std::vector<std::string> disallowed_tools;
  std::optional<std::string> model;
  std::string system_prompt;
  std::uint64_t max_iterations = 20;
  AgentPermissionMode permission_mode = AgentPermissionMode::bubble;
  bool background_default = false;
  bool user_defined = false;
  // Read whole at launch instead of `system_prompt` when set (a prompt kept in its own file).
  std::optional<std::filesystem::path> prompt_file;
  // Where the definition comes from; kDigitalEmployeeSourceKind marks a hired digital employee.
  std::uint8_t source_kind = 0;

  bool operator==(const AgentDefinition&) const = default;
};

// The front matter of an agent file as written; a YAML sequence gives the fields in this order.
struct AgentFrontmatter {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::uint64_t max_iterations = 20;
  std::optional<std::string> model;
  std::string permission_mode = "bubble";
  bool background_default = false;

  static auto json_record() {
    using tarvo::field;
    using F = AgentFrontmatter;
    return tarvo::record("AgentFrontmatter", field("name", &F::name), field("description", &F::description),
                         field("allowed_tools", &F::allowed_tools).or_default(),
                         field("disallowed_tools", &F::disallowed_tools).or_default(),
                         field("max_iterations", &F::max_iterations).or_default(),
                         field("model", &F::model).or_default(),
                         field("permission_mode", &F::permission_mode).or_default(),
                         field("background_default", &F::background_default).or_default())
        .accept_array();
  }
};

// Parses the text of an agent file; `path` only names the file in messages. Checks, first failure wins:
// "missing YAML frontmatter in <path>", "parse frontmatter <path>" (the reader's error as cause),
// "empty `name` in <path>", "empty `description` in <path>", "empty system prompt body in <path>. (markdown
// body after frontmatter is required)", "blank tool name in allowed_tools/disallowed_tools of <path>",
// "unknown permission_mode '<text>' in <path> (valid: bubble | auto_deny)".
Result<AgentDefinition> parse_agent_text(std::string_view text, const std::filesystem::path& path);

// Reads the file as UTF-8 ("read <path>" with the I/O error as cause) and parses it.
Result<AgentDefinition> parse_agent_file(const std::filesystem::path& path);

}  // namespace tarvo::runtime::agent
