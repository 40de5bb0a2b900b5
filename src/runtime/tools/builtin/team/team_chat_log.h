#pragma once
// The team's chat log, "team-chat.jsonl" in its team folder: one compact JSON object per delivered team
// message, keys sorted, for the conversation's team view. Writing it never fails the delivery: every
// failure is a warning.
#include <optional>
#include <string>
#include <variant>

#include "runtime/agent/team_paths.h"
#include "runtime/tools/builtin/team/structured_message.h"

namespace tarvo::runtime::tools::builtin::team {

// "text", "shutdown_request", "shutdown_response", "plan_approval_request", "plan_approval_response".
std::string structured_message_variant(const StructuredMessage& message);

// The line written for a message at `ts` (an RFC 3339 text), without its line feed.
std::string team_chat_line(const std::string& from, const std::string& to, const StructuredMessage& message,
                           const std::string& ts);

// Appends one line; nothing when the paths lack a root or a team. Blocking (one small append).
void append_team_chat_message(const runtime::agent::TeamPaths& paths, const std::string& from, const std::string& to,
                              const StructuredMessage& message);

}  // namespace tarvo::runtime::tools::builtin::team
