#include "runtime/tools/builtin/shell_exit_codes.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace tarvo::runtime::tools::builtin {

namespace {

std::string_view first_word(std::string_view segment) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < segment.size()) {
    std::size_t at = pos;
    char32_t c = unicode::next_scalar(segment, pos);
    bool blank = unicode::is_white_space(c);
    if (start == std::string_view::npos) {
      if (!blank) start = at;
    } else if (blank) {
      return segment.substr(start, at - start);
    }
  }
  return start == std::string_view::npos ? std::string_view{} : segment.substr(start);
}

}  // namespace

ExitCodeVerdict interpret_exit_code(std::string_view command, std::int32_t exit_code) {
  std::size_t bar = command.rfind('|');
  std::string_view segment = bar == std::string_view::npos ? command : command.substr(bar + 1);
  std::string_view word = first_word(segment);
  std::optional<std::string_view> one_means;
  if (word == "grep" || word == "rg") {
    one_means = "No matches found";
  } else if (word == "find") {
    one_means = "Some directories were inaccessible";
  } else if (word == "diff") {
    one_means = "Files differ";
  } else if (word == "test" || word == "[") {
    one_means = "Condition is false";
  }
  if (!one_means) return {std::nullopt, exit_code != 0};
  if (exit_code == 1) return {std::string(*one_means), false};
  // A negative code is a crash, not an answer.
  return {std::nullopt, exit_code > 1 || exit_code < 0};
}

CappedText cap_output_text(std::string text) {
  if (text.size() <= kShellOutputCap) return {std::move(text), false};
  std::size_t cut = kShellOutputCap;
  // Back off continuation bytes so that the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return {std::move(text), true};
}

bool has_non_white_space(std::string_view text) { return !unicode::trim(text).empty(); }

std::string success_content(const std::string& output, const std::optional<std::string>& message) {
  if (has_non_white_space(output)) return output;
  if (message) return *message;
  return {};
}

std::string shell_failure_text(std::string_view command, std::int32_t exit_code, std::string_view output,
                               const std::optional<std::string>& message) {
  std::string out = message ? *message : fmt::format("Command failed with exit code {}", exit_code);
  if (exit_code == 127) out += kCommandNotFoundHint;
  const std::string lowered = unicode::ascii_lower(output);
  for (std::string_view needle : {"modulenotfounderror: no module named", "no module named 'matplotlib'",
                                  "externally-managed-environment", "pep 668"}) {
    if (lowered.find(needle) != std::string::npos) {
      out += kDependencyRecoveryHint;
      break;
    }
  }
  if (message) out += fmt::format(" (exit code {})", exit_code);
  if (!command.empty()) {
    out += ": ";
    out += command;
  }
  std::string_view trimmed = unicode::trim(output);
  if (!trimmed.empty()) {
    out += '\n';
    out += trimmed;
  }
  return out;
}

std::string interruption_text(std::optional<cancellation::CancellationReason> reason, std::string_view output) {
  std::string out(cancellation::interrupted_command_message(reason));
  std::string_view trimmed = unicode::trim(output);
  if (!trimmed.empty()) {
    out += '\n';
    out += trimmed;
  }
  return out;
}

}  // namespace tarvo::runtime::tools::builtin
