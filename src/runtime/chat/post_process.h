#pragma once
// The end of a turn in pure functions: the final text after the loop (limit notice, empty-answer and
// cancel texts, leaked tool-call markup removed), the outcome and the notice stored with the answer, the
// user-facing record of a model failure, and the masking of credentials in error details.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/agent_run_error.h"
#include "runtime/events/runtime_event.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::chat {

inline constexpr std::string_view kCancelMark = "（已取消）";
inline constexpr std::string_view kEmptyAnswerText =
    "抱歉，模型未能生成回复。可能原因：内容限制、网络问题或服务暂时不可用。请尝试换一种方式提问。";
inline constexpr std::string_view kModelUnavailableText =
    "抱歉，AI 服务暂时无法响应（已自动尝试多次）。请稍后再试，或换个方式提问。";
inline constexpr std::string_view kLoginExpiredText = "登录已过期，请重新登录";
inline constexpr std::string_view kPromptTooLongReplyText =
    "对话上下文已超出模型限制。请新建会话或精简历史后再试。";
inline constexpr std::string_view kOrphanedPermissionReason =
    "Permission request was not resolved before the turn ended (orphaned).";

// "\n\n---\n⚠️ 已达处理上限（N 次迭代）。..." appended when the turn used all its iterations.
std::string iteration_limit_notice(std::uint64_t max_iterations);

// The answer's post-processing: the limit notice when `iterations` reached the maximum; an empty
// (trimmed) text becomes the cancel mark or the empty-answer text; then leaked tool-call markup is removed
// (so a text of markup alone ends up empty).
std::string post_process_final_text(std::string text, std::uint64_t iterations, std::uint64_t max_iterations,
                                    bool cancelled);

// The cancel mark of a cancelled answer: the mark alone for an empty text, else "\n\n（已取消）" appended
// unless the text holds the mark anywhere.
std::string apply_cancel_mark(std::string text);

struct OutcomeInputs {
  bool cancelled = false;
  std::optional<std::string> execution_error;
  std::optional<double> cost_budget_usd;
  double estimated_cost_usd = 0;
  bool finished = false;
  std::uint64_t max_iterations = 0;
};

// The first rule that applies: cancelled, execution error, over budget, finished, else the limit.
events::TurnOutcome decide_turn_outcome(const OutcomeInputs& inputs);

// The notice stored with the final answer: none for Success and Cancelled.
std::optional<storage::file_store::MessageError> outcome_notice(const events::TurnOutcome& outcome);

// MaxIterationsReached { iterations: 120 }, ExecutionError { message: "..." }, Success.
std::string outcome_debug_form(const events::TurnOutcome& outcome);
// "Success", "Cancelled", ...
std::string_view outcome_name(const events::TurnOutcome& outcome);

// The value behind "token=", "api_key=", "apiKey=", "session=", "session_key=" and "sessionKey=" becomes
// "REDACTED" (up to a space, double quote, &, backslash or line feed); every other credential form the
// shared redactor knows is masked around them with the same "REDACTED"; then the text is cut to 500
// characters followed by "…".
std::string redact_error_text(std::string_view text);
// The same masking without the cut: for an error text that leaves the program by another road (an event
// frame, a run record, a route's answer), so that it holds no more than the stored message does.
std::string mask_error_text(std::string_view text);

// The stored record of a model failure as the user sees it.
storage::file_store::MessageError build_message_error(const llm::AgentRunError& error);

// "unknown", "auth_failed", ... as the stored record writes them.
std::string message_error_kind_name(storage::file_store::MessageErrorKind kind);

}  // namespace tarvo::runtime::chat
