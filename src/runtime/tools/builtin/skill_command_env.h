#pragma once
// The environment of a skill's child processes (the MCP servers a skill starts on the managed runtimes):
// the shell tools' command environment over the resolver's current paths and this program's PATH.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/tools/builtin/shell_env.h"

namespace tarvo::runtime::tools::builtin {

// PATH (the managed runtime folders, then this program's PATH entries, each folder once; only the managed
// folders when PATH is unset), NODE_PATH, npm_config_prefix and npm_config_cache, in this order; or the
// resolver's error unchanged. The caller sets every pair on the child, replacing inherited values.
tl::expected<ShellCommandEnv, managed_runtimes::RuntimeDependencyError> skill_command_env(
    const managed_runtimes::ManagedRuntimeResolver& resolver);
// The same over a given PATH of this program (none: unset).
tl::expected<ShellCommandEnv, managed_runtimes::RuntimeDependencyError> skill_command_env(
    const managed_runtimes::ManagedRuntimeResolver& resolver, const std::optional<std::string>& host_path);

}  // namespace tarvo::runtime::tools::builtin
