#pragma once
// How the messages of a turn reach the conversation's log: the final answer through the message write
// queue (directly when the queue cannot take it, and always directly when it carries an error), and the
// user, meta, tool-result and intermediate assistant messages written directly. Every message gets its id
// here (tool results keep the projection's), a content map with sorted keys and schemaVersion 2, in the
// active account's store, else the runtime's own.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "server/turn_host/model_settings.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::server::turn_host {

struct ChatRuntime;

template <class T>
using PersistResult = tl::expected<T, llm::AgentRunError>;

// Replaces an answer that quotes the system's own instructions.
inline constexpr std::string_view kPromptLeakReplacement =
    "抱歉，这是系统内部配置，无法展示。如果你有具体需求，请直接告诉我。";
// True when two or more distinct markers of the system prompt occur in the text (case-sensitive).
bool looks_like_prompt_leak(std::string_view text);

struct AssistantAnswer {
  std::string conversation_id;
  std::string content;
  std::vector<nlohmann::json> tool_calls;
  std::vector<std::string> generated_file_ids;
  std::vector<nlohmann::json> file_metas;
  std::vector<nlohmann::json> thinking_blocks;
  std::optional<storage::file_store::MessageError> error;
};

// The new id and the content object; the id is answered also when nothing was stored (a blank answer
// without files, a conversation deleted meanwhile).
async::Task<PersistResult<std::pair<std::string, nlohmann::json>>> persist_assistant_message(
    std::shared_ptr<ChatRuntime> runtime, AssistantAnswer answer);
// The same, answering the id only.
async::Task<PersistResult<std::string>> persist_assistant_message_id(std::shared_ptr<ChatRuntime> runtime,
                                                                     AssistantAnswer answer);

async::Task<PersistResult<std::string>> persist_user_message(std::shared_ptr<ChatRuntime> runtime,
                                                             std::string conversation_id, std::string text,
                                                             std::vector<nlohmann::json> attachments,
                                                             std::optional<ChatReasoningMode> reasoning_mode,
                                                             std::optional<std::string> client_message_id,
                                                             std::optional<nlohmann::json> metadata,
                                                             std::optional<std::string> message_id = {});
async::Task<PersistResult<std::string>> persist_context_modifier_message(std::shared_ptr<ChatRuntime> runtime,
                                                                         std::string conversation_id,
                                                                         std::string text,
                                                                         std::optional<std::string> tool_call_id);
// In list order; records stored before a failing projection stay stored.
async::Task<PersistResult<void>> persist_tool_result_messages(std::shared_ptr<ChatRuntime> runtime,
                                                              std::string conversation_id,
                                                              std::vector<nlohmann::json> projections);
// The content becomes exactly {"isError","text"}; the record's other fields stay.
async::Task<PersistResult<void>> update_tool_result_message(std::shared_ptr<ChatRuntime> runtime,
                                                            std::string conversation_id, nlohmann::json projection);
// Nothing is stored, and no id answered, without tool calls.
async::Task<PersistResult<std::optional<std::string>>> persist_iteration_assistant_message(
    std::shared_ptr<ChatRuntime> runtime, std::string conversation_id, std::string text,
    std::vector<nlohmann::json> tool_calls, std::vector<nlohmann::json> thinking_blocks);

}  // namespace tarvo::server::turn_host
