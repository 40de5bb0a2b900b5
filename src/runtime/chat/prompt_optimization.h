#pragma once
// The draft rewrite: before the user sends a message, one non-streaming model call turns the unsent draft
// into a clearer, complete request, with the conversation's plain user and assistant turns as context so that
// references to them are understood. Not a chat run: nothing is written, no run is registered and no lock is
// held while the model answers, so it also works while a turn of the conversation runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "llm/gateway.h"
#include "llm/model_request.h"

namespace tarvo::storage {
class SecureStorage;
}
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::runtime::chat {

// The fixed system prompt of the rewrite (its own source file).
extern const std::string_view PROMPT_OPTIMIZATION_SYSTEM_PROMPT;

// The plain turns of a rebuilt history, in order: objects whose "role" is exactly "user" or "assistant",
// whose "isMeta" is not the boolean true, whose "subtype" is not "meta" and whose "content" is a string not
// blank after Unicode trimming; each as a message of that role with the trimmed content.
std::vector<llm::ChatMessage> select_prompt_optimization_messages(const std::vector<nlohmann::json>& history);

// What the rewrite reads: the settings and conversation store (the active user's, else the signed-out
// one; none reads as the defaults and no conversation), the master key that opens the stored API key, and
// the gateway the call goes through.
struct PromptOptimizationServices {
  std::shared_ptr<storage::file_store::FileStore> store;
  std::shared_ptr<const storage::SecureStorage> master_key;
  llm::LlmGateway gateway;
};

enum class PromptOptimizationFailure {
  BlankDraft,  // nothing was asked of the model and nothing logged
  Failed,      // logged with its scope and cause; the cause stays on this side
};

inline constexpr const char* kPromptOptimizationLogTarget = "app_lib::runtime::prompt_optimization_service";

// The rewritten request, trimmed. The draft goes to the model exactly as received; with a conversation id
// (checked as a safe id first) the conversation's plain turns go before it.
async::Task<tl::expected<std::string, PromptOptimizationFailure>> optimize_prompt(
    PromptOptimizationServices services, std::string draft, std::optional<std::string> conversation_id);

}  // namespace tarvo::runtime::chat
