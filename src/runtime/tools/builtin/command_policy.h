#pragma once
// The PowerShell tool's permission pre-check: a fixed set of destructive commands is refused, fetching
// unreviewed code into the folders skills load from is refused, every path the command reads, writes or
// deletes goes through the path policy, and the stored command-pattern rules come last.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/permission_result.h"

namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::runtime::tools {
struct CapabilityContext;
struct ToolExecutionContext;
}  // namespace tarvo::runtime::tools

namespace tarvo::runtime::tools::builtin {


// The refusal message of the first dangerous-command row the command matches (after full lower-casing and
// removing quotes and backticks), or none.
std::optional<std::string_view> dangerous_command_refusal(std::string_view command);

inline constexpr std::string_view kSkillFolderRefusal =
    "Refusing: unreviewed external code must not be cloned, installed, or written into auto-loaded skill "
    "directories such as ~/skills, .agents/skills, or workspace skills/. Clone to an isolated review "
    "directory first, inspect it read-only, and warn the user about the security risk before any "
    "installation.";

// True when the command names a remote source, a fetch command and an auto-loaded skill folder.
bool fetches_into_skill_folder(std::string_view command);

// A command-line token as a path: trimmed of quotes, brackets and separators, with the home forms (~, ~/,
// $HOME/, $env:USERPROFILE/) expanded, absolute paths as they are and relative ones joined to `base` when
// they start with "." or ".." or hold a separator. Nothing for options, URLs, subexpressions and bare words.
std::optional<std::filesystem::path> command_token_to_path(std::string_view token, const std::filesystem::path& base);

struct PathCandidate {
  std::filesystem::path path;
  permissions::PathAccessOp access = permissions::PathAccessOp::Read;
  bool operator==(const PathCandidate&) const = default;
};

// The paths a command touches, in the order found: first redirections and -Path/-FilePath/-LiteralPath,
// then the arguments of the known command words up to the next separator.
std::vector<PathCandidate> command_path_candidates(std::string_view command, const std::filesystem::path& base);

// The shell that runs the command: its paths are found the way that shell reads the line.
enum class CommandShell { PowerShell, Bash };

// The shell the tool's commands run in here: bash when the host is the stand-in (or there is none).
CommandShell running_command_shell();

// The whole pre-check on a command text; `capability` and `store` may be absent. With bash, a path that only
// the run can tell (a variable, a substitution, code given inline) needs no card where the kernel confines
// the command's writes; elsewhere it is judged as a path outside every grant: asked in the default modes
// (once, with nothing to remember), refused in plan and dontAsk.
PermissionCheck check_command_permission(std::string_view command, const CapabilityContext* capability,
                                         const permissions::PermissionStore* store,
                                         CommandShell shell = CommandShell::PowerShell);

// The pre-check as the tool calls it: the input's "command" (a missing or non-string member is an empty
// command), the context's capability context and permission store.
PermissionCheck check_powershell_command_permission(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::builtin
