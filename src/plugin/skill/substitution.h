#pragma once
// Making a skill's body concrete for one call.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::plugin::skill {

struct SkillSubstitutionContext {
  std::filesystem::path skill_dir;
  std::string session_id;
  std::string arguments;                    // as the model passed it
  std::vector<std::string> argument_names;  // the front matter's `arguments`
};

// The positional arguments: shell words, or words at white space when a quote is left open.
std::vector<std::string> split_skill_arguments(const std::string& arguments);

// ${TARVO_SKILL_DIR}, ${TARVO_SESSION_ID}, $ARGUMENTS[0..8], $ARGUMENTS, $1..$9, $<declared name>, in that
// order, each step seeing what the earlier ones inserted; then "\n\nARGUMENTS: " + arguments when the
// given body lacks "$ARGUMENTS" and the arguments are not blank.
std::string substitute_skill_body(const std::string& body, const SkillSubstitutionContext& context);

// `skill_command_env`, the environment of skill child processes, sits with the shell's command environment
// whose rules it shares: runtime/tools/builtin/skill_command_env.h.

}  // namespace tarvo::plugin::skill
