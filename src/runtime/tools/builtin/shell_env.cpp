#include "runtime/tools/builtin/shell_env.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "logging/log_span.h"
#include "logging/logging.h"
#include "platform/powershell_host.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin {

namespace {

namespace fs = std::filesystem;

// Equal as paths, so "/opt/node/bin/" and "/opt/node//bin" are one folder.
fs::path comparable(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

void add_unique(std::vector<std::string>& list, std::vector<fs::path>& seen, const fs::path& folder) {
  fs::path key = comparable(folder);
  for (const auto& s : seen)
    if (s == key) return;
  seen.push_back(key);
  list.push_back(folder.string());
}

}  // namespace

ShellCommandEnv build_shell_command_env(const managed_runtimes::ManagedRuntimePaths& paths,
                                        const std::optional<std::string>& host_path,
                                        std::vector<std::string>* dropped) {
  std::vector<std::string> entries;
  std::vector<fs::path> seen;
  for (const fs::path* exe : {&paths.node, &paths.python, &paths.uv}) {
    if (!exe->has_parent_path() || exe->parent_path().empty()) continue;
    add_unique(entries, seen, exe->parent_path());
  }
  if (host_path)
    for (const auto& e : platform::split_path_list(*host_path)) add_unique(entries, seen, fs::path(e));

  fs::path prefix =
      paths.node_modules.has_parent_path() ? paths.node_modules.parent_path() : paths.node_modules;
  if (prefix.filename() == "lib" && prefix.has_parent_path()) prefix = prefix.parent_path();

  ShellCommandEnv env;
  env.emplace_back("PATH", platform::join_path_list(entries, dropped));
  env.emplace_back("NODE_PATH", paths.node_modules.string());
  env.emplace_back("npm_config_prefix", prefix.string());
  env.emplace_back("npm_config_cache", (prefix / ".npm-cache").string());
  return env;
}

void apply_command_env(const ShellCommandEnv& env, platform::Command& command) {
  for (const auto& [name, value] : env) command.env(name, value);
}

Result<void> inject_managed_runtime_env(const managed_runtimes::ManagedRuntimeResolver* resolver,
                                        const ShellCallIds& ids, platform::Command& command,
                                        std::vector<std::filesystem::path>* own_dirs) {
  if (!resolver) return {};
  auto paths = resolver->resolve();
  if (!paths) {
    const std::string error = paths.error().message();
    TLOG_ERROR(kShellCommonTarget, "{}",
               logging::telemetry::redact_secrets(
                   "[runtime-diagnostic] event=runtime.env_injection.completed ok=false conversation_id=" +
                   ids.conversation_id + " run_id=" + ids.run_id + " tool_call_id=" + ids.tool_call_id +
                   " error=" + error));
    auto entry = logging::telemetry::diagnostic_entry_new("runtime.env_injection.completed");
    entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), ids.conversation_id);
    entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), ids.run_id);
    entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), ids.tool_call_id);
    entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), error);
    entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry),
                                                     nlohmann::json{{"outcome", "resolution_failed"},
                                                                    {"managedRuntimeEnabled", true},
                                                                    {"runtimeResolverPresent", true}});
    logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
    return fail("managed runtime is unavailable: " + error);
  }
  const char* host = std::getenv("PATH");
  std::vector<std::string> dropped;
  auto env =
      build_shell_command_env(*paths, host ? std::optional<std::string>(host) : std::nullopt, &dropped);
  for (const auto& d : dropped)
    TLOG_WARN(kShellCommonTarget, "[runtime-diagnostic] PATH entry left out, it holds the list separator: {}",
              d);
  apply_command_env(env, command);
  if (own_dirs)
    for (const auto& [name, value] : env)
      if (name == "npm_config_prefix" || name == "npm_config_cache") own_dirs->emplace_back(value);
  return {};
}

void inject_trace_env(platform::Command& command) {
  auto trace = logging::current_trace_context();
  if (!trace) return;
  command.env("TRACE_ID", trace->trace_id);
  command.env("SPAN_ID", trace->span_id);
}

}  // namespace tarvo::runtime::tools::builtin
