#include "runtime/tools/builtin/skill_command_env.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvo::runtime::tools::builtin {

tl::expected<ShellCommandEnv, dependencies::RuntimeDependencyError> skill_command_env(
    const dependencies::ManagedRuntimeResolver& resolver) {
  auto paths = resolver.resolve();
  if (!paths) return tl::unexpected(paths.error());
  const char* host_path = std::getenv("PATH");
  return build_shell_command_env(*paths, host_path ? std::optional<std::string>(host_path) : std::nullopt);
}

}  // namespace tarvo::runtime::tools::builtin
