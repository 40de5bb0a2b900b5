#pragma once
// The chat runtime's host operations in the shape the turn driver asks for them: each driver call maps onto
// the operation of the same slot (the model step and settings, the prompt, tools, history, memories and
// compaction records) and the messages of a turn.
#include <memory>

#include "runtime/chat/chat_turn_host.h"

namespace tarvo::server::turn_host {

struct ChatRuntime;
class ChatRuntimeHost;

class ChatTurnHostAdapter final : public runtime::chat::ChatRuntimeHost {
 public:
  explicit ChatTurnHostAdapter(std::shared_ptr<ChatRuntime> state);

  async::Task<runtime::chat::LlmStepResult> run_llm_step(runtime::chat::LlmStepRequest request,
                                                         runtime::events::EventBus bus,
                                                         runtime::cancellation::CancellationHandle cancel) override;
  async::Task<runtime::chat::HostResult<runtime::chat::TurnModelSettings>> load_model_settings(
      runtime::chat::TurnRequest request) override;

  async::Task<runtime::chat::HostResult<runtime::chat::PersistedAssistantMessage>> persist_assistant_message(
      std::string conversation_id, std::string content, std::vector<llm::ToolCall> tool_calls,
      std::vector<std::string> produced_file_ids, std::vector<nlohmann::json> produced_files,
      std::vector<nlohmann::json> reasoning_blocks, std::optional<storage::file_store::MessageError> error) override;
  async::Task<runtime::chat::HostResult<std::string>> persist_user_message(
      std::string conversation_id, std::string content,
      std::vector<runtime::chat::ChatAttachmentRef> attachments,
      std::optional<runtime::events::ReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
      std::optional<nlohmann::json> metadata) override;
  async::Task<runtime::chat::HostResult<std::string>> persist_user_message_as(
      std::string message_id, std::string conversation_id, std::string content,
      std::vector<runtime::chat::ChatAttachmentRef> attachments,
      std::optional<runtime::events::ReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
      std::optional<nlohmann::json> metadata) override;
  async::Task<runtime::chat::HostResult<std::string>> persist_context_modifier_message(
      std::string conversation_id, std::string content, std::optional<std::string> tool_call_id) override;
  async::Task<runtime::chat::HostResult<void>> persist_tool_messages(
      std::string conversation_id, std::vector<nlohmann::json> messages) override;
  async::Task<runtime::chat::HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string conversation_id, std::string text, std::vector<llm::ToolCall> tool_calls,
      std::vector<nlohmann::json> reasoning_blocks) override;

  async::Task<runtime::chat::HostResult<std::string>> build_system_prompt(
      runtime::chat::TurnRequest request) override;
  async::Task<runtime::chat::HostResult<std::optional<runtime::chat::PromptSnapshot>>> build_prompt_snapshot(
      runtime::chat::TurnRequest request) override;
  async::Task<runtime::chat::HostResult<std::string>> annotate_attachments(
      std::string conversation_id, std::string text,
      std::vector<runtime::chat::ChatAttachmentRef> attachments) override;
  async::Task<runtime::chat::HostResult<std::vector<nlohmann::json>>> get_tool_defs() override;
  async::Task<runtime::chat::HostResult<std::vector<nlohmann::json>>> load_history(
      std::string conversation_id) override;
  async::Task<runtime::chat::HostResult<std::string>> get_env_info(std::string conversation_id) override;
  async::Task<std::string> list_skills_for_prompt(std::string conversation_id) override;
  async::Task<std::optional<std::string>> resolve_selected_skill(std::string conversation_id,
                                                                 std::string reference) override;
  async::Task<runtime::chat::HostResult<std::string>> get_workspace_root() override;
  std::optional<std::filesystem::path> conversation_dir(std::string conversation_id) override;
  async::Task<runtime::chat::HostResult<runtime::chat::TurnConfigOverrides>> load_turn_config_overrides(
      runtime::chat::TurnRequest request) override;
  async::Task<runtime::chat::HostResult<std::vector<runtime::chat::AgentsMdEntry>>> load_agents_md(
      std::optional<std::string> authorized_workspace) override;
  async::Task<runtime::chat::HostResult<runtime::chat::ProjectMemory>> load_project_memory(
      std::string workspace, std::string user_text) override;
  async::Task<runtime::chat::HostResult<std::string>> load_core_memory(std::string conversation_id) override;

  async::Task<runtime::chat::HostResult<void>> update_tool_result_message(std::string conversation_id,
                                                                          nlohmann::json message) override;
  async::Task<runtime::chat::HostResult<void>> persist_compact_boundary(
      storage::file_store::CompactBoundaryRecord record) override;
  async::Task<runtime::chat::HostResult<void>> persist_compact_messages(
      std::string conversation_id, std::vector<nlohmann::json> messages) override;
  async::Task<runtime::chat::HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>>
  latest_compact_boundary(std::string conversation_id) override;

 private:
  std::shared_ptr<server::turn_host::ChatRuntimeHost> host_;
};

}  // namespace tarvo::server::turn_host
