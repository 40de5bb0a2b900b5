#pragma once
// The error value of an agent's model run, with its display texts.
#include <optional>
#include <string>

namespace tarvo::llm {

struct AgentRunError {
  enum class Kind {
    Llm,            // "LLM error: <message>"
    LlmReported,    // the same display: the message is fit for the user; `detail` keeps the raw text unshown
    PromptTooLong,  // "Prompt too long: <message>" (the space stays when the message is empty)
    Cancelled,      // "Cancelled"
    MaxRetriesExceeded,  // "Max retries exceeded"
    Persistence,         // "Persistence error: <message>"
    AuthExpired,         // "登录已过期，请重新登录", whatever `detail` holds
    LlmWithDetail = LlmReported,
    LoginExpired = AuthExpired,
  };

  Kind kind = Kind::Llm;
  std::string message;
  std::optional<std::string> detail;

  static AgentRunError llm(std::string message) { return {Kind::Llm, std::move(message), std::nullopt}; }
  static AgentRunError llm_reported(std::string message, std::optional<std::string> detail) {
    return {Kind::LlmReported, std::move(message), std::move(detail)};
  }
  static AgentRunError prompt_too_long(std::string message) {
    return {Kind::PromptTooLong, std::move(message), std::nullopt};
  }
  static AgentRunError cancelled() { return {Kind::Cancelled, {}, std::nullopt}; }
  static AgentRunError max_retries_exceeded() { return {Kind::MaxRetriesExceeded, {}, std::nullopt}; }
  static AgentRunError persistence(std::string message) {
    return {Kind::Persistence, std::move(message), std::nullopt};
  }
  static AgentRunError auth_expired(std::optional<std::string> detail = std::nullopt) {
    return {Kind::AuthExpired, {}, std::move(detail)};
  }

  std::string display() const;
  bool operator==(const AgentRunError&) const = default;
};

}  // namespace tarvo::llm
