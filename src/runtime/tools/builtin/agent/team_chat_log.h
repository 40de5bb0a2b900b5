#pragma once
// The team's chat log, "team-chat.jsonl" in its team folder: one compact JSON object per delivered team
// message, keys sorted, for the conversation's team view. Writing it never fails the delivery: every
// failure is a warning.
#include <optional>
#include <string>
#include <variant>

#include "runtime/agent/team_paths.h"

namespace tarvo::runtime::tools::spawn {

namespace structured_message {
struct Text {
  std::string content;
};
struct ShutdownRequest {
  std::optional<std::string> reason;
};
struct ShutdownResponse {
  bool approve = false;
  std::optional<std::string> reason;
};
struct PlanApprovalRequest {
  std::string plan;
};
struct PlanApprovalResponse {
  bool approve = false;
  std::optional<std::string> feedback;
};
}  // namespace structured_message
using StructuredMessage =
    std::variant<structured_message::Text, structured_message::ShutdownRequest,
                 structured_message::ShutdownResponse, structured_message::PlanApprovalRequest,
                 structured_message::PlanApprovalResponse>;

// "text", "shutdown_request", "shutdown_response", "plan_approval_request", "plan_approval_response".
std::string structured_message_variant(const StructuredMessage& message);

// The line written for a message at `ts` (an RFC 3339 text), without its line feed.
std::string team_chat_line(const std::string& from, const std::string& to, const StructuredMessage& message,
                           const std::string& ts);

// Appends one line; nothing when the paths lack a root or a team. Blocking (one small append).
void append_team_chat_message(const TeamPaths& paths, const std::string& from, const std::string& to,
                              const StructuredMessage& message);

}  // namespace tarvo::runtime::tools::spawn
