#pragma once
// Making a skill's body concrete for one call, and the environment of programs that run on the managed
// runtimes (Node, Python, uv).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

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

// The managed runtimes as a resolver reports them: the folders of their programs, in PATH order, and the
// managed Node modules folder.
struct ManagedRuntimeFolders {
  std::vector<std::filesystem::path> program_folders;
  std::filesystem::path node_modules;
};

// The managed runtime resolver as skill child processes see it. Its error's message is the resolver's own
// text (the runtime dependency error's form), passed on unchanged.
class SkillRuntimeResolver {
 public:
  virtual ~SkillRuntimeResolver() = default;
  virtual Result<ManagedRuntimeFolders> resolve_managed_runtimes() const = 0;
};

using SkillCommandEnv = std::vector<std::pair<std::string, std::string>>;

// PATH (managed folders, then the base PATH's entries, each folder once), NODE_PATH, npm_config_prefix
// (above the modules folder, or above that when it is named lib) and npm_config_cache (prefix/.npm-cache),
// in this order. No base PATH: only the managed folders.
SkillCommandEnv build_skill_command_env(const ManagedRuntimeFolders& runtimes,
                                        const std::optional<std::string>& base_path);

// build_skill_command_env over the resolver's answer and this process's PATH, or the resolver's error.
Result<SkillCommandEnv> skill_command_env(const SkillRuntimeResolver& resolver);

}  // namespace tarvo::plugin::skill
