#include "runtime/chat/chat_turn_host.h"

#include "common/async/task.h"

namespace tarvo::runtime::chat {

// A host without compaction records keeps none and finds none.
async::Task<std::optional<std::string>> ChatRuntimeHost::resolve_selected_skill(std::string /*conversation_id*/,
                                                                                std::string /*reference*/) {
  co_return std::nullopt;
}

// A host that cannot rewrite stored messages keeps every result whole.
async::Task<HostResult<void>> ChatRuntimeHost::update_tool_result_message(std::string /*conversation_id*/,
                                                                          nlohmann::json /*message*/) {
  co_return tl::unexpected(llm::AgentRunError::persistence("update_tool_result_message is not available"));
}

async::Task<HostResult<void>> ChatRuntimeHost::persist_compact_boundary(
    storage::file_store::CompactBoundaryRecord /*record*/) {
  co_return HostResult<void>{};
}

async::Task<HostResult<void>> ChatRuntimeHost::persist_compact_messages(
    std::string /*conversation_id*/, std::vector<nlohmann::json> /*messages*/) {
  co_return HostResult<void>{};
}

async::Task<HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>>
ChatRuntimeHost::latest_compact_boundary(std::string /*conversation_id*/) {
  co_return std::optional<storage::file_store::CompactBoundaryRecord>{};
}

async::Task<HostResult<std::string>> ChatRuntimeHost::persist_user_message_as(
    std::string message_id, std::string conversation_id, std::string content,
    std::vector<ChatAttachmentRef> attachments, std::optional<events::ReasoningMode> reasoning_mode,
    std::optional<std::string> client_message_id, std::optional<nlohmann::json> metadata) {
  (void)message_id;
  return persist_user_message(std::move(conversation_id), std::move(content), std::move(attachments),
                              reasoning_mode, std::move(client_message_id), std::move(metadata));
}

}  // namespace tarvo::runtime::chat
