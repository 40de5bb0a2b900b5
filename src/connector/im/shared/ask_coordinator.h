#pragma once
// The ask coordinator: per IM session, the open asks the agent put to the chat (permission requests and
// questions), oldest first, and what a reply from the chat does to them: "/approve <tool call> <decision>"
// and "/answer <interaction> <answer>" commands (typed or produced by buttons), free-text answers to
// questions, and approvals in natural language judged by the permission reply judge. A judged decision
// applies to every open request of the same run in the same folder, and the next open ask of the run is
// then shown again. The queue lock is held only to search, copy or change the list, never across a
// control-plane call, the judge or the sender.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/permission_judge.h"

namespace tarvo::runtime {
namespace run { class InteractionControlPlane; }
}
namespace tarvo::runtime::permissions {
class PendingPermissionRequestStore;
}

namespace tarvo::connector::im::shared {

inline constexpr const char* kAskInvalidCommandText =
    "审批指令无效或已不匹配，请使用当前卡片上的按钮或指令。";
inline constexpr const char* kAskStalePermissionText = "刚才那次权限请求已经失效，请重新发起需要权限的操作。";
inline constexpr const char* kAskStaleQuestionText = "当前提问已失效，请重新发送你的请求。";
inline constexpr const char* kAskStaleApprovalText = "当前审批已失效，请重新发送你的请求。";
inline constexpr const char* kAskCoverageText =
    "授权范围没有覆盖全部待审批请求，请选择仅本次、拒绝，或说明包含全部文件的目录范围。";
inline constexpr const char* kTopicChangedPrefix = "User changed topic in IM channel: ";
inline constexpr const char* kAskDeniedByCommandText = "Denied from IM approval command.";
inline constexpr const char* kAskCancelledByCommandText = "Cancelled from IM approval command.";
inline constexpr const char* kAskDeniedJudgedText = "Denied from IM natural language approval.";

namespace ask {
struct Permission {
  std::string tool_call_id;
  std::string tool_name;
  std::string message;
  std::vector<std::string> suggestions;
  std::optional<std::string> path_auth_scope;
  bool operator==(const Permission&) const = default;
};
struct Question {
  std::string interaction_id;
  std::string tool_call_id;
  nlohmann::json payload;
  bool operator==(const Question&) const = default;
};
}  // namespace ask

struct PendingAsk {
  std::string run_id;
  std::string model;  // the judge's model override
  std::variant<ask::Permission, ask::Question> kind;
  bool operator==(const PendingAsk&) const = default;

  bool is_question() const { return std::holds_alternative<ask::Question>(kind); }
  // tool_call_id of a permission, interaction_id of a question.
  const std::string& ask_id() const;
  const std::string& tool_call_id() const;
};

// "permission" or "user_question".
const char* ask_kind_name(const PendingAsk& ask);

namespace command {
struct Approve {
  std::string id;
  PermissionReplyDecision decision = PermissionReplyDecision::AllowOnce;
  bool operator==(const Approve&) const = default;
};
struct Answer {
  std::string id;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};
struct CancelAnswer {
  std::string id;
  bool operator==(const CancelAnswer&) const = default;
};
}  // namespace command
using ImApprovalCommand = std::variant<command::Approve, command::Answer, command::CancelAnswer>;

// The trimmed text split at single blanks into at most four parts; none when it is no command.
std::optional<ImApprovalCommand> parse_im_approval_command(std::string_view text);
// Whether the first word (ASCII lower case) is "approve", "/approve", "answer" or "/answer".
bool looks_like_command(std::string_view text);

namespace outcome {
struct NotHandled {
  bool operator==(const NotHandled&) const = default;
};
struct TopicChanged {
  bool operator==(const TopicChanged&) const = default;
};
struct PermissionResolved {
  bool operator==(const PermissionResolved&) const = default;
};
struct Answered {
  bool operator==(const Answered&) const = default;
};
struct Failed {
  Error error;
  bool operator==(const Failed&) const = default;
};
struct Reply {
  std::string text;
  bool operator==(const Reply&) const = default;
};
}  // namespace outcome
using AskReplyOutcome = std::variant<outcome::NotHandled, outcome::TopicChanged, outcome::PermissionResolved,
                                     outcome::Answered, outcome::Failed, outcome::Reply>;

// The prompt of an ask as the chat is reminded of it.
struct AskPrompt {
  std::string session_id;
  std::string run_id;
  std::string text;
  std::string tool_call_id;
  std::string ask_id;
  bool is_question = false;
  bool last = true;
  bool operator==(const AskPrompt&) const = default;
};

class AskSender {
 public:
  virtual ~AskSender() = default;
  virtual async::Task<Status> send_ask_prompt(AskPrompt prompt) = 0;
};

// Records shown in the app for an ask, removed once the chat resolved it.
struct AppFeedback {
  std::mutex permissions_mutex;
  std::map<std::string, std::pair<std::string, std::string>> permissions;  // by tool-call id
  std::mutex questions_mutex;
  std::map<std::string, std::pair<std::string, std::string>> questions;  // by interaction id
};
void forget_permission_feedback(AppFeedback& feedback, const std::string& tool_call_id);
void forget_question_feedback(AppFeedback& feedback, const std::string& interaction_id);

struct AskCoordinator {
  async::AsyncMutex queue_mutex;
  std::map<std::string, std::vector<PendingAsk>> asks;  // guarded by queue_mutex; oldest first
  std::shared_ptr<AskSender> sender;
  std::shared_ptr<runtime::permissions::PendingPermissionRequestStore> permissions;
  std::shared_ptr<runtime::run::InteractionControlPlane> interactions;
  std::shared_ptr<PermissionReplyJudge> judge;
  std::shared_ptr<AppFeedback> feedback;  // optional
  // The sender id whose message started the session's waiting run (none when unknown): in a group chat
  // only that member's reply answers its asks.
  std::function<async::Task<std::optional<std::string>>(std::string session_id)> run_sender;
};

// Appends an ask (oldest first).
async::Task<void> add_pending_ask(std::shared_ptr<AskCoordinator> coordinator, std::string session_id,
                                  PendingAsk ask);
// Removes the first ask with the same run, kind and id; forgets its app-feedback record when one went.
async::Task<void> remove_pending_ask(std::shared_ptr<AskCoordinator> coordinator, std::string session_id,
                                     PendingAsk ask);
// A copy of the session's asks.
async::Task<std::vector<PendingAsk>> snapshot_session_asks(std::shared_ptr<AskCoordinator> coordinator,
                                                           std::string session_id);

// What a reply from the chat does to the session's open ask. `group_sender_id`: the replying member in a
// group chat (whose reply is not taken for another member's run); none in a one-to-one chat.
async::Task<AskReplyOutcome> try_handle_reply(std::shared_ptr<AskCoordinator> coordinator,
                                              std::string session_id, std::string text,
                                              std::optional<std::string> group_sender_id = std::nullopt);

// A judged decision applied to the answered request and the open requests of its run in the same folder.
struct JudgedDecision {
  PermissionReplyDecision decision = PermissionReplyDecision::AllowOnce;
  std::optional<std::string> scope;  // AllowAlways only
};
async::Task<AskReplyOutcome> apply_judged_permission_decision(std::shared_ptr<AskCoordinator> coordinator,
                                                              std::string session_id, PendingAsk answered,
                                                              std::optional<std::string> requested_path,
                                                              JudgedDecision decision);

// Trimmed, trailing "/" removed, "/tmp" read as "/private/tmp".
std::string normalize_scope_path(std::string_view path);

// The prompt's text: a permission card or the list of questions with their options.
std::string render_ask_prompt(const PendingAsk& ask);

}  // namespace tarvo::connector::im::shared
