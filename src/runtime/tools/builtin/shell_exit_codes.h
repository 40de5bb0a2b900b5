#pragma once
// What a finished shell command means for the model: the meaning of its exit code (some programs answer
// with exit code 1), the cap on its output, and the texts of a success, a failure (with recovery hints for
// two frequent dead ends) and an interruption. Foreground and background runs share them, so both read
// the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::size_t kShellOutputCap = 524288;

inline constexpr std::string_view kCommandNotFoundHint =
    ". The command is not available in this shell; use an installed alternative, a small script in an "
    "available "
    "runtime, or continue with already verified evidence instead of retrying the same missing command.";
inline constexpr std::string_view kDependencyRecoveryHint =
    ". Dependency recovery: do not keep retrying the same import or pip install in an externally managed "
    "environment. Use an installed alternative, create a local venv only if installation is essential, or "
    "for "
    "simple required image artifacts such as PNG charts generate a dependency-free fallback with Python "
    "stdlib "
    "and verify the target file exists.";

struct ExitCodeVerdict {
  std::optional<std::string> message;
  bool is_error = false;
  bool operator==(const ExitCodeVerdict&) const = default;
};

// Looks at the first word of the command's last "|" segment: grep/rg, find, diff and test/[ use exit
// code 1 for an answer; a negative code (a crash) of those counts as an error like one above 1.
ExitCodeVerdict interpret_exit_code(std::string_view command, std::int32_t exit_code);

struct CappedText {
  std::string text;
  bool truncated = false;
};
// At most kShellOutputCap bytes, cut before a character that would cross the cap.
CappedText cap_output_text(std::string text);

bool has_non_white_space(std::string_view text);

std::string success_content(const std::string& output, const std::optional<std::string>& message);

// `message` replaces the opening sentence (the timeout text) and then adds " (exit code N)".
std::string shell_failure_text(std::string_view command, std::int32_t exit_code, std::string_view output,
                               const std::optional<std::string>& message = std::nullopt);

std::string interruption_text(std::optional<cancellation::CancellationReason> reason, std::string_view output);

}  // namespace tarvo::runtime::tools::builtin
