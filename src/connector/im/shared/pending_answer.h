#pragma once
// Whether a chat reply answers what the session's running turn waits for, and applying it: a pending
// permission request (before any question) is judged in natural language; a pending question takes the
// text itself (the whole text for one question, one non-empty line each for several). The caller sends
// the reply text, when there is one, to the chat; an unconsumed text becomes a new turn.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/shared/permission_judge.h"

namespace tarvo::runtime {
namespace session { struct SessionRuntime; }
}

namespace tarvo::connector::im::shared {

inline constexpr const char* kImDeniedText = "Denied from IM natural-language approval.";
inline constexpr const char* kImCancelledText = "Permission request cancelled from IM reply.";
inline constexpr const char* kImAbandonedPrefix = "Permission request abandoned from IM reply: ";
inline constexpr const char* kPermissionNotFoundText = "pending permission request not found";
inline constexpr const char* kFillAnswersText = "请先填写问题的答案。";
inline constexpr const char* kInvalidQuestionText = "当前问题内容无效，请回到 Tarvo 页面完成填写。";
// The chat reads these whole; what went wrong goes to the log.
inline constexpr const char* kSubmitFailedText = "未能提交答案，请重试。";
inline constexpr const char* kScopeNotCoveringText =
    "我理解你想扩大授权范围，但这个范围没有覆盖当前请求路径。请明确回复“允许一次”，或说出包含当前文件的目录范"
    "围。";
inline constexpr const char* kApplyFailedText = "未能处理这次审批，请重试。";
inline constexpr const char* kCancelFailedText = "未能取消当前审批，请重试。";

struct PendingQuestion {
  std::string key;
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  bool operator==(const PendingQuestion&) const = default;
};
std::optional<PendingQuestion> parse_pending_question(const nlohmann::json& element);
std::vector<PendingQuestion> parse_pending_questions(const nlohmann::json& payload);

// "file_path", else "path", when a string; trimmed; none when blank.
std::optional<std::string> requested_path_from_input(const nlohmann::json& input);

// The reply's non-empty lines, each trimmed ("\r\n" and "\n" ends).
std::vector<std::string> answer_lines(std::string_view text);

// {"answers", "rawText", "annotations": {"rawText", "source": "im", "answerMode": "freeText"}}.
nlohmann::json im_answer_value(nlohmann::json answers, std::string_view trimmed_text);

struct PendingReplyOutcome {
  bool consumed = false;
  std::optional<std::string> reply;  // to send to the chat
};

// Applies `text` (untrimmed) to the session's pending permission request or question.
async::Task<PendingReplyOutcome> resolve_pending_reply(std::shared_ptr<runtime::session::SessionRuntime> session,
                                                       std::string session_id,
                                                       std::shared_ptr<PermissionReplyJudge> judge,
                                                       std::string text);

}  // namespace tarvo::connector::im::shared
