#include "runtime/tools/builtin/shell_diagnostics.h"

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "logging/logging.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin {

namespace {

constexpr const char* kTarget = "app_lib::runtime::tools::builtin::shell_common";
constexpr std::size_t kSignatureChars = 240;
constexpr std::size_t kTailChars = 800;
constexpr std::size_t kCommandChars = 400;

// Byte offsets of the character starts of `text`.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    (void)unicode::next_scalar(text, pos);
  }
  return starts;
}

std::string first_chars(std::string_view text, std::size_t n) {
  auto starts = char_starts(text);
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(0, starts[n]));
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::string> detect_package_install(std::string_view command) {
  const std::string lowered = unicode::ascii_lower(command);
  struct Row {
    std::initializer_list<std::string_view> needles;
    const char* ecosystem;
  };
  const Row rows[] = {
      {{"pnpm install", "pnpm add"}, "pnpm"},
      {{"npm install", "npm i "}, "npm"},
      {{"yarn add"}, "yarn"},
      {{"uv pip install"}, "uv-pip"},
      {{"pip install", "pip3 install"}, "pip"},
      {{"uvx "}, "uvx"},
  };
  for (const auto& row : rows)
    for (auto needle : row.needles)
      if (lowered.find(needle) != std::string::npos) return std::string(row.ecosystem);
  return std::nullopt;
}

std::optional<std::string> extract_stderr_signature(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string lowered = unicode::to_lower(line);
    for (std::string_view needle : {"not found", "no such file", "permission denied", "error:", "err!"}) {
      if (lowered.find(needle) == std::string::npos) continue;
      std::string_view trimmed = unicode::trim(line);
      if (char_starts(trimmed).size() > kSignatureChars)
        return first_chars(trimmed, kSignatureChars) + "\u2026";
      return std::string(trimmed);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::string output_tail(std::string_view output) {
  auto starts = char_starts(output);
  if (starts.size() <= kTailChars) return std::string(output);
  return std::string(output.substr(starts[starts.size() - kTailChars]));
}

std::optional<std::string> shell_failure_category(const std::optional<std::string>& ecosystem,
                                                  std::int32_t exit_code, bool is_error,
                                                  std::string_view output) {
  if (ecosystem) {
    if (exit_code != 0) return "runtime_install_failure";
    if (is_error)
      for (std::string_view needle : {"npm error", "npm ERR!", "postinstall", "ERROR: Could not install"})
        if (output.find(needle) != std::string_view::npos) return "runtime_install_failure";
    return std::nullopt;
  }
  switch (exit_code) {
    case 0:
      return std::nullopt;
    case 124:
      return "command_timeout";
    case 126:
      return "permission_denied";
    case 127:
      return "command_not_found";
    default:
      return "command_failure";
  }
}

void record_shell_failure_diagnostics(const ShellCallIds& ids, std::string_view tool_label,
                                      std::string_view command, std::int32_t exit_code,
                                      std::string_view output, bool is_error) {
  using nlohmann::json;
  const auto ecosystem = detect_package_install(command);
  const auto category = shell_failure_category(ecosystem, exit_code, is_error, output);
  if (!ecosystem && !category) return;

  // Masked before anything is cut, so that a cut can never leave part of a secret readable.
  const auto raw_signature = extract_stderr_signature(output);
  const std::optional<std::string> signature =
      raw_signature ? std::optional<std::string>(logging::telemetry::redact_secrets(*raw_signature)) : std::nullopt;
  const std::string tail = output_tail(logging::telemetry::redact_secrets(output));
  const std::string short_command = first_chars(logging::telemetry::redact_secrets(command), kCommandChars);
  const json signature_json = signature ? json(*signature) : json(nullptr);
  const std::string label(tool_label);
  const std::string ids_text = " managed_runtime_enabled=" + flag(ids.managed_runtime_enabled) +
                               " runtime_resolver_present=" + flag(ids.runtime_resolver_present) +
                               " conversation_id=" + ids.conversation_id + " run_id=" + ids.run_id +
                               " tool_call_id=" + ids.tool_call_id +
                               " stderr_signature=" + signature.value_or("");
  const std::string failure_error = signature ? *signature : "exit_code=" + std::to_string(exit_code);
  const auto with_ids = [&](logging::telemetry::DiagnosticEntry entry) {
    entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), ids.conversation_id);
    entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), ids.run_id);
    return logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), ids.tool_call_id);
  };
  const auto home = storage::registered_data_home_dir();

  if (ecosystem) {
    const bool ok = exit_code == 0 && !is_error;
    const std::string line = logging::telemetry::redact_secrets(
        "[runtime-diagnostic] event=runtime.package_install.completed ok=" + flag(ok) +
        " ecosystem=" + *ecosystem + " tool=" + label + " exit_code=" + std::to_string(exit_code) + ids_text);
    if (ok) {
      TLOG_INFO(kTarget, "{}", line);
    } else {
      TLOG_ERROR(kTarget, "{}", line);
    }
    auto entry = with_ids(logging::telemetry::diagnostic_entry_new("runtime.package_install.completed"));
    entry.ok = ok;
    entry.level = ok ? logging::telemetry::DiagnosticLevel::info : logging::telemetry::DiagnosticLevel::error;
    entry = logging::telemetry::diagnostic_entry_with_payload(
        std::move(entry), json{{"tool", label},
                               {"ecosystem", *ecosystem},
                               {"exit_code", exit_code},
                               {"install_succeeded", ok},
                               {"managed_runtime_enabled", ids.managed_runtime_enabled},
                               {"runtime_resolver_present", ids.runtime_resolver_present},
                               {"command", short_command},
                               {"stderr_signature", signature_json},
                               {"output_tail", tail}});
    if (!ok) entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), failure_error);
    logging::telemetry::record_diagnostic(home, std::move(entry));
  }

  if (category) {
    TLOG_WARN(kTarget, "{}",
              logging::telemetry::redact_secrets("[runtime-diagnostic] event=tool." + label + ".failure category=" +
                                        *category + " exit_code=" + std::to_string(exit_code) + ids_text));
    auto entry = with_ids(logging::telemetry::diagnostic_entry_new_with_source("tool." + label + ".failure",
                                                                      logging::telemetry::DiagnosticSource::backend));
    entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), failure_error);
    entry = logging::telemetry::diagnostic_entry_with_payload(
        std::move(entry), json{{"category", *category},
                               {"tool", label},
                               {"exit_code", exit_code},
                               {"command", short_command},
                               {"stderr_signature", signature_json},
                               {"output_tail", tail},
                               {"managed_runtime_enabled", ids.managed_runtime_enabled},
                               {"runtime_resolver_present", ids.runtime_resolver_present}});
    logging::telemetry::record_diagnostic(home, std::move(entry));
  }
}

}  // namespace tarvo::runtime::tools::builtin
