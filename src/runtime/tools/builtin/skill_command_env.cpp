/*
 * Builds the environment by resolving the managed runtimes and combining their paths with a host
 * PATH, which is either read from this process or passed in.
 */
#include "runtime/tools/builtin/skill_command_env.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvo::runtime::tools::builtin {

tl::expected<ShellCommandEnv, managed_runtimes::RuntimeDependencyError> skill_command_env(
    const managed_runtimes::ManagedRuntimeResolver& resolver) {
  const char* host_path = std::getenv("PATH");
  // A PATH that is set but empty is passed on as an empty string, distinct from nullopt for an
  // unset one.
  return skill_command_env(resolver, host_path ? std::optional<std::string>(host_path) : std::nullopt);
}

tl::expected<ShellCommandEnv, managed_runtimes::RuntimeDependencyError> skill_command_env(
    const managed_runtimes::ManagedRuntimeResolver& resolver, const std::optional<std::string>& host_path) {
  auto paths = resolver.resolve();
  if (!paths) return tl::unexpected(paths.error());
  return build_shell_command_env(*paths, host_path);
}

}  // namespace tarvo::runtime::tools::builtin
