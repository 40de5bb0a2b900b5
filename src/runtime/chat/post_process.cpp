/*
 * Closes a turn: it completes the answer's text, picks one outcome from the turn's flags and
 * costs, and turns that outcome or a model failure into a record for the user. decide_turn_outcome
 * yields the value that outcome_notice, outcome_name and outcome_debug_form read. Details of
 * execution and model failures that go into a record pass through mask_error_text, directly or by
 * way of redact_error_text, which shortens the masked result. The functions share no mutable
 * state, so the order that matters is the one inside each of them.
 */
#include "runtime/chat/post_process.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/content_filter.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/log_redact.h"
#include "logging/logging.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::post_process";

using storage::file_store::MessageError;
using storage::file_store::MessageErrorKind;

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// Text of the fields of the debug form: quotes and backslashes escaped as a debug print shows them.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // A line feed becomes the two characters \n and skips the append below, so the raw byte does
    // not follow its own escape.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// The shortest text that reads back as the same double, as a debug print writes floats.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number may print without a point: 3.0 gives "3" and becomes "3.0". An exponent already
  // marks a float, and the "n" in the set keeps "nan" and "inf" from gaining a ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string iteration_limit_notice(std::uint64_t max_iterations) {
  // The empty line before "---" matters in Markdown: directly under a line of text, the dashes
  // would turn that line into a heading instead of drawing a rule.
  return fmt::format(
      "\n\n---\n⚠️ 已达处理上限（{} "
      "次迭代）。以上内容可能是不完整交付，不代表所有命名文件、配置、脚本、报告或数据结果都已完成。\n"
      "如果原请求包含具体产物，请继续补齐缺失项或明确说明阻塞原因；不要把未验证的分析当成最终完成结果。",
      max_iterations);
}

std::string post_process_final_text(std::string text, std::uint64_t iterations, std::uint64_t max_iterations,
                                    bool cancelled) {
  // The notice goes in before the blank test, so a turn at its limit never gets a placeholder:
  // with 120 of 120 iterations and an empty text, the result is built from the notice alone, even
  // when cancelled. A maximum of 0 counts as reached at once.
  if (iterations >= max_iterations) {
    TLOG_WARN(kLogTarget, "[post_process] Hit max_iterations ({})", max_iterations);
    text += iteration_limit_notice(max_iterations);
  }
  if (blank(text)) {
    if (cancelled) {
      TLOG_INFO(
          kLogTarget,
          "[post_process] empty content + stream_cancelled — writing cancel placeholder (iterations={})",
          iterations);
      text = std::string(kCancelMark);
    } else {
      TLOG_WARN(kLogTarget, "[post_process] LLM returned empty content (iterations={})", iterations);
      text = std::string(kEmptyAnswerText);
    }
  }
  return strip_tool_call_markup(text);
}

std::string apply_cancel_mark(std::string text) {
  if (blank(text)) return std::string(kCancelMark);
  // The search makes a second call harmless: a text that already carries the mark comes back
  // unchanged.
  if (text.find(kCancelMark) == std::string::npos) {
    text += "\n\n";
    text += kCancelMark;
  }
  return text;
}

events::TurnOutcome decide_turn_outcome(const OutcomeInputs& in) {
  if (in.cancelled) return events::turn_outcome::Cancelled{};
  if (in.execution_error) return events::turn_outcome::ExecutionError{*in.execution_error};
  // Reaching the budget exactly counts as exceeding it: a budget of 0.5 and a cost of 0.5 give
  // "Reached maximum budget ($0.50); estimated cost: $0.5000". This test precedes `finished`, so a
  // complete answer that used up the budget is still reported as BudgetExceeded. Without a budget
  // the cost is ignored.
  if (in.cost_budget_usd && in.estimated_cost_usd >= *in.cost_budget_usd) {
    return events::turn_outcome::BudgetExceeded{
        fmt::format("Reached maximum budget (${:.2f}); estimated cost: ${:.4f}", *in.cost_budget_usd,
                    in.estimated_cost_usd),
        in.estimated_cost_usd};
  }
  if (in.finished) return events::turn_outcome::Success{};
  return events::turn_outcome::MaxIterationsReached{in.max_iterations};
}

std::optional<MessageError> outcome_notice(const events::TurnOutcome& outcome) {
  if (const auto* limit = std::get_if<events::turn_outcome::MaxIterationsReached>(&outcome)) {
    return MessageError{MessageErrorKind::MaxIterations,
                        fmt::format("分析步骤超过上限 ({} 次)，已停止。可继续追问深入。", limit->iterations),
                        std::nullopt};
  }
  if (const auto* budget = std::get_if<events::turn_outcome::BudgetExceeded>(&outcome)) {
    return MessageError{
        MessageErrorKind::BudgetExceeded,
        fmt::format("已超出预算（约 ${:.4f}），请调整预算或新建会话。", budget->total_cost_usd),
        budget->reason};
  }
  // The user reads a fixed sentence; the error's own message is kept only as the masked and
  // shortened detail.
  if (const auto* failed = std::get_if<events::turn_outcome::ExecutionError>(&outcome)) {
    return MessageError{MessageErrorKind::ExecutionError, "处理过程中发生错误，请重试或换个方式提问。",
                        redact_error_text(failed->message)};
  }
  return std::nullopt;
}

std::string outcome_debug_form(const events::TurnOutcome& outcome) {
  if (const auto* limit = std::get_if<events::turn_outcome::MaxIterationsReached>(&outcome))
    return fmt::format("MaxIterationsReached {{ iterations: {} }}", limit->iterations);
  if (const auto* budget = std::get_if<events::turn_outcome::BudgetExceeded>(&outcome))
    return fmt::format("BudgetExceeded {{ reason: {}, total_cost_usd: {} }}", debug_quoted(budget->reason),
                       float_text(budget->total_cost_usd));
  if (const auto* failed = std::get_if<events::turn_outcome::ExecutionError>(&outcome))
    return fmt::format("ExecutionError {{ message: {} }}", debug_quoted(failed->message));
  // What remains is Success or Cancelled, which have no fields to print.
  return std::string(outcome_name(outcome));
}

std::string_view outcome_name(const events::TurnOutcome& outcome) {
  // Indexed by the variant's position, so the names must stand in the order of TurnOutcome's
  // alternatives. A new alternative needs its name here at the same position, or the lookup
  // returns a wrong name or reads past the array.
  static constexpr std::array<std::string_view, 5> kNames = {"Success", "Cancelled", "MaxIterationsReached",
                                                             "BudgetExceeded", "ExecutionError"};
  return kNames[outcome.index()];
}

std::string redact_error_text(std::string_view input) {
  // Masking comes before the cut, so that the cut cannot shorten a credential or its marker to a
  // piece the masking no longer recognises.
  std::string text = mask_error_text(input);
  if (unicode::scalar_count(text) > 500) {
    std::size_t pos = 0;
    // Walks 500 whole characters to find the byte offset of the cut; cutting at byte 500 could
    // split a multi-byte character. A text of exactly 500 stays whole, a longer one ends up with
    // 501 characters, the ellipsis included.
    for (int i = 0; i < 500; ++i) (void)unicode::next_scalar(text, pos);
    text.resize(pos);
    text += "…";
  }
  return text;
}

std::string mask_error_text(std::string_view input) {
  // Each spelling needs its own entry because the equals sign belongs to the marker: "session="
  // does not occur in "session_key=".
  static constexpr std::array<std::string_view, 6> kMarkers = {"token=",   "api_key=",     "apiKey=",
                                                               "session=", "session_key=", "sessionKey="};
  constexpr std::string_view kDelimiters = " \"&\\\n";
  constexpr std::string_view kRedacted = "REDACTED";
  // Gives the offset just past a value: in "token=abc&x=1" the value starts at 6 and ends at 9,
  // where the & stands. Without a delimiter the value runs to the end of the text.
  const auto value_end = [&](std::string_view text, std::size_t start) {
    const std::size_t end = text.find_first_of(kDelimiters, start);
    return end == std::string_view::npos ? text.size() : end;
  };
  // These markers, exact bytes, give their own results; every other form the program's one redactor knows
  // (passwords in JSON, Basic and Digest credentials, API key and cookie headers, bot tokens ...) is masked
  // around them with this text's own mask.
  std::vector<logging::redact::FixedValue> fixed;
  for (std::string_view marker : kMarkers) logging::redact::find_marker_values(input, input, marker, false, value_end, fixed);
  return logging::redact::redact_around(input, std::move(fixed), kRedacted, logging::redact::Yield::kNameAndValue);
}

MessageError build_message_error(const llm::AgentRunError& error) {
  using Kind = llm::AgentRunError::Kind;
  // The reported message itself is shown to the user, masked but not shortened; only the detail is
  // cut. An absent detail stays absent.
  if (error.kind == Kind::LlmReported) {
    return MessageError{
        MessageErrorKind::Unknown, mask_error_text(error.message),
        error.detail ? std::optional<std::string>(redact_error_text(*error.detail)) : std::nullopt};
  }
  if (error.kind == Kind::AuthExpired) {
    return MessageError{
        MessageErrorKind::AuthFailed, std::string(kLoginExpiredText),
        error.detail ? std::optional<std::string>(redact_error_text(*error.detail)) : std::nullopt};
  }
  // Every other kind hides its message behind the general text and keeps the error's display form
  // as the detail, so this record always has one.
  return MessageError{MessageErrorKind::Unknown, std::string(kModelUnavailableText),
                      redact_error_text(error.display())};
}

std::string message_error_kind_name(MessageErrorKind kind) { return std::string(tarvo::enum_name(kind)); }

}  // namespace tarvo::runtime::chat
