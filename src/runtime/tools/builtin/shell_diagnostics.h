#pragma once
// What went wrong with a finished shell command, for later diagnosis: package installations (npm, pnpm,
// yarn, pip, uv) get a completion record whether they worked or not, failed commands a failure record
// with a category. Each goes to the log as one "[runtime-diagnostic]" line and to logs/metrics.jsonl.
// Nothing here changes what the model is told. Secrets in commands and output are masked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::runtime::tools::builtin {

// The ids and flags of one tool call that diagnostics carry.
struct ShellCallIds {
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  bool managed_runtime_enabled = false;
  bool runtime_resolver_present = false;
};

// "pnpm", "npm", "yarn", "uv-pip", "pip" or "uvx" by the first matching needle, or none.
std::optional<std::string> detect_package_install(std::string_view command);
// The first line that reads like an error, trimmed; at most 240 characters and then "…".
std::optional<std::string> extract_stderr_signature(std::string_view output);
// The last 800 characters.
std::string output_tail(std::string_view output);

// "runtime_install_failure", "command_timeout", "permission_denied", "command_not_found",
// "command_failure", or none when nothing failed.
std::optional<std::string> shell_failure_category(const std::optional<std::string>& ecosystem,
                                                  std::int32_t exit_code, bool is_error,
                                                  std::string_view output);

// Never fails the caller; writes under the registered data home.
void record_shell_failure_diagnostics(const ShellCallIds& ids, std::string_view tool_label,
                                      std::string_view command, std::int32_t exit_code,
                                      std::string_view output, bool is_error);

}  // namespace tarvo::runtime::tools::builtin
