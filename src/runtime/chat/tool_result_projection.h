#pragma once
// Makes the history preparation's decisions to shorten large tool results durable: the full result goes
// to an artifact file, the stored tool message is rewritten to the marker with the preview, and the turn
// remembers the decision so later iterations shorten the same result the same way. Any failure puts the
// full result back into the model's history and remembers that it stays whole; it never fails the turn.
//
//   state.messages = co_await apply_tool_result_projection(host, conv, updates, std::move(state.messages),
//                                                          decisions);
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/chat/chat_turn_host.h"
#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

// Tool call id -> the marker that replaced its result, or none for a result kept whole.
using ProjectionDecisionMap = std::map<std::string, std::optional<std::string>>;

struct AppliedProjection {
  std::vector<nlohmann::json> messages;
  ProjectionDecisionMap decisions;
};

async::Task<AppliedProjection> apply_tool_result_projection(std::shared_ptr<ChatRuntimeHost> host,
                                                            std::string conversation_id,
                                                            std::vector<ProjectionUpdate> updates,
                                                            std::vector<nlohmann::json> messages,
                                                            ProjectionDecisionMap decisions);

// "&" "\"" "<" ">" escaped, in that order; nothing else changes.
std::string escape_marker_attribute(const std::string& text);

// The first tool message for the call id gets `content` (and `message_id` under "msgId" when it has none);
// answers a copy of the changed message, none when no message matches.
std::optional<nlohmann::json> set_tool_message_content(std::vector<nlohmann::json>& messages,
                                                       const std::string& tool_call_id,
                                                       const std::optional<std::string>& message_id,
                                                       const std::string& content);

}  // namespace tarvo::runtime::chat
