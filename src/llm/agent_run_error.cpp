/*
 * Maps an error's kind to its display text. The two alias kinds share the values of cases listed
 * here, and `detail` never enters the result.
 */
#include "llm/agent_run_error.h"

namespace tarvo::llm {

std::string AgentRunError::display() const {
  switch (kind) {
    case Kind::Llm:
    case Kind::LlmReported:
      return "LLM error: " + message;
    case Kind::PromptTooLong:
      return "Prompt too long: " + message;
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::MaxRetriesExceeded:
      return "Max retries exceeded";
    case Kind::Persistence:
      return "Persistence error: " + message;
    case Kind::AuthExpired:
      return "登录已过期，请重新登录";
  }
  return message;
}

}  // namespace tarvo::llm
