#include "llm/model_request.h"

namespace tarvo::llm {

ChatMessage ChatMessage::make(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::ToolUse:
      return "ToolUse";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::StopSequence:
      return "StopSequence";
    case StopReason::Aborted:
      return "Aborted";
  }
  return "EndTurn";
}

bool has_invalid_id_char(std::string_view bytes) {
  for (unsigned char c : bytes) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

}  // namespace tarvo::llm
