#pragma once
// The request of one headless chat turn on an agent runtime's conversation, as digital employees and IM
// chats submit it: the caller gives what the turn is about, the runtime which conversation it runs in.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/pending/chat_attachment_ref.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/events/pending_item.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::agent_runtime {

struct AgentRuntime;

struct ChatTurnRequest {
  std::string message;
  std::vector<runtime::chat::ChatAttachmentRef> attachments;
  std::optional<std::string> agent_name;                 // an employee run: the employee's name
  std::optional<std::string> channel_hint;               // an IM turn: what the model is told about the chat
  std::optional<runtime::events::OutputBinding> output_binding;  // none: the answer goes to the app only
  std::optional<runtime::events::TurnOrigin> origin;             // none: the app
  std::optional<nlohmann::json> message_metadata;
  std::optional<runtime::events::ReasoningMode> reasoning_mode;
  std::optional<std::string> client_message_id;
  std::optional<runtime::run::PermissionMode> permission_mode;  // none: the default mode
};

// A chat request for the runtime's own conversation with a fresh UUID as its id; every other field is the
// turn's, unchanged.
runtime::pending::PendingChatRequest chat_request_for_turn(const AgentRuntime& agent, ChatTurnRequest turn);

}  // namespace tarvo::agent_runtime
