#pragma once
// The error value of an agent's model run, with its display texts.
#include <optional>
#include <string>

namespace tarvo::llm {

struct AgentRunError {
  enum class Kind {
    Llm,            // "LLM error: <message>"
    LlmWithDetail,  // the same display; `detail` is kept but not shown
    PromptTooLong,  // "Prompt too long: <message>"
    Cancelled,      // "Cancelled"
    MaxRetriesExceeded,
    Persistence,   // "Persistence error: <message>"
    LoginExpired,  // "登录已过期，请重新登录"
  };

  Kind kind = Kind::Llm;
  std::string message;
  std::optional<std::string> detail;

  static AgentRunError llm(std::string message) { return {Kind::Llm, std::move(message), std::nullopt}; }
  static AgentRunError prompt_too_long(std::string message) {
    return {Kind::PromptTooLong, std::move(message), std::nullopt};
  }

  std::string display() const;
  bool operator==(const AgentRunError&) const = default;
};

}  // namespace tarvo::llm
