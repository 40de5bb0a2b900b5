#pragma once
// Hook commands: configured shell commands run before a tool call, after it and when the model ends its
// turn. Each gets the current input as JSON on standard input and may deny (exit code 2, or
// {"behavior": "deny"}), rewrite the input of a pre-tool call ("updatedInput"), or end the run
// ("preventContinuation", "blockingErrors"). A hook that fails, crashes or runs out of time only logs a
// warning: it never denies.
//
//   auto outcome = co_await run_hook_commands(hooks, "bash", workspace, input);
//   if (outcome && outcome->deny_reason) refuse(*outcome->deny_reason);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "platform/process.h"

namespace tarvo::runtime::hooks {

enum class HookEvent : std::uint8_t { PreTool = 0, PostTool = 1, Stop = 2 };

inline constexpr std::uint64_t kDefaultHookTimeoutSecs = 30;

struct HookDefinition {
  std::optional<std::uint64_t> timeout_secs;  // none: 30 s
  std::string command;
  std::optional<std::string> matcher;  // the tool name, byte for byte; none: every tool
  HookEvent event = HookEvent::PreTool;
};

// What a hook may print on standard output: an object with these keys, or an array of five or six
// values in this order.
struct HookOutput {
  std::string behavior = "allow";
  std::optional<std::string> message;
  std::optional<nlohmann::json> updated_input;  // JSON null reads as absent
  bool prevent_continuation = false;
  std::optional<std::string> stop_reason;
  std::vector<std::string> blocking_errors;
};

// Reads trimmed standard output as exactly one HookOutput; the error names what was wrong.
Result<HookOutput> parse_hook_output(std::string_view text);

struct HookRunOutcome {
  std::vector<std::string> blocking_errors;
  std::optional<std::string> deny_reason;
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> updated_input;  // the input to use instead of the caller's, when set
  bool prevent_continuation = false;

  bool operator==(const HookRunOutcome&) const = default;
};

// Deep equality in which numbers are equal only within one kind (non-negative integer, negative integer,
// floating point), so 1 and 1.0 differ.
bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b);

// Runs the hooks one after the other in list order (skipping those whose matcher is not `tool_name`).
// Fails only when `input` cannot be written as JSON (text that is not UTF-8, a number that is not finite).
// `confinement`: where each hook, and everything it starts, may write; the caller derives it from the run's
// mode as it does for the run's shell commands (none: unconfined). Set only where the kernel can enforce it.
async::Task<Result<HookRunOutcome>> run_hook_commands(
    std::vector<HookDefinition> hooks, std::string tool_name,
    std::optional<std::filesystem::path> workspace_root, nlohmann::json input,
    std::optional<platform::WriteConfinement> confinement = std::nullopt);

}  // namespace tarvo::runtime::hooks
