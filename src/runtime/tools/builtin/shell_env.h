#pragma once
// The environment of the agent's shell commands: the managed Node, Python and uv folders ahead of the
// host's PATH, npm's prefix and cache beside the managed Node, and the trace ids of the current work. The
// child inherits this process's environment; these variables replace inherited ones of the same name.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/tools/builtin/shell_diagnostics.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr const char* kShellCommonTarget = "app_lib::runtime::tools::builtin::shell_common";

// Always PATH, NODE_PATH, npm_config_prefix and npm_config_cache, in this order.
using ShellCommandEnv = std::vector<std::pair<std::string, std::string>>;

// No side effects. A folder that cannot be part of a PATH list (it holds ":") is left out and, when
// `dropped` is given, reported there; the rest of PATH stays.
ShellCommandEnv build_shell_command_env(const managed_runtimes::ManagedRuntimePaths& paths,
                                        const std::optional<std::string>& host_path,
                                        std::vector<std::string>* dropped = nullptr);

void apply_command_env(const ShellCommandEnv& env, platform::Command& command);

// Without a resolver nothing is added. A resolver failure is logged and recorded in the diagnostics file
// and answered as "managed runtime is unavailable: " + its text; the command must not start then.
// `own_dirs`, when given, receives the folders the managed npm writes to (its prefix and cache), which a
// confined command must keep writable.
Result<void> inject_managed_runtime_env(const managed_runtimes::ManagedRuntimeResolver* resolver,
                                        const ShellCallIds& ids, platform::Command& command,
                                        std::vector<std::filesystem::path>* own_dirs = nullptr);

// TRACE_ID and SPAN_ID of the calling thread's current trace context, when there is one.
void inject_trace_env(platform::Command& command);

}  // namespace tarvo::runtime::tools::builtin
