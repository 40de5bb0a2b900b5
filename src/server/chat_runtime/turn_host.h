/*
 * Lets the turn driver run on a server runtime through one virtual interface. The host shares
 * ownership of the runtime and holds its operation table by value; both are private, so a subclass
 * reaches them through the const accessors. The chat and server namespaces each have their own
 * ChatRuntimeHost, LlmStepRequest and LlmStepResult, so the two free functions at the end
 * translate a model step's request on the way in and its result on the way out. Among the
 * overrides, conversation_dir alone answers at once; the others return a task.
 */
#pragma once
// The chat runtime as the host of a chat turn: the turn driver's operations answered by the runtime's own
// model step, model settings and operation table. Operations the table does not answer yet give the turn
// an empty value (history, environment, memories, prompt snapshot) or the table's "not available"
// persistence error; a caller with its own store overrides the persistence operations.
//
//   auto host = std::make_shared<ChatRuntimeTurnHost>(runtime);
//   co_await runtime::chat::run_chat_turn(driver, host, request);
#include <memory>

#include "runtime/chat/chat_turn_host.h"
#include "server/chat_runtime/chat_runtime_host.h"
#include "server/chat_runtime/llm_step.h"

namespace tarvo::server {

namespace chat = runtime::chat;

// The base is the driver's interface, not the server class of the same name. Its name is injected
// into this class, so a bare ChatRuntimeHost in here would mean the base; the table therefore has
// to be spelled server::ChatRuntimeHost.
class ChatRuntimeTurnHost : public chat::ChatRuntimeHost {
 public:
  explicit ChatRuntimeTurnHost(std::shared_ptr<ChatRuntime> runtime);

  // Refers to the host's own pointer, valid only while the host lives; copy it to keep the runtime
  // longer.
  const std::shared_ptr<ChatRuntime>& runtime() const { return runtime_; }
  const server::ChatRuntimeHost& table() const { return table_; }

  async::Task<chat::LlmStepResult> run_llm_step(chat::LlmStepRequest request, runtime::EventBus bus,
                                                runtime::CancellationHandle cancel) override;
  async::Task<chat::HostResult<chat::TurnModelSettings>> load_model_settings(
      chat::TurnRequest request) override;
  async::Task<chat::HostResult<chat::PersistedAssistantMessage>> persist_assistant_message(
      std::string conversation_id, std::string content, std::vector<llm::ToolCall> tool_calls,
      std::vector<std::string> produced_file_ids, std::vector<nlohmann::json> produced_files,
      std::optional<storage::file_store::MessageError> error) override;
  async::Task<chat::HostResult<std::string>> persist_user_message(
      std::string conversation_id, std::string content, std::vector<chat::ChatAttachmentRef> attachments,
      std::optional<runtime::ReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
      std::optional<nlohmann::json> metadata) override;
  async::Task<chat::HostResult<std::string>> persist_context_modifier_message(
      std::string conversation_id, std::string content, std::optional<std::string> tool_call_id) override;
  async::Task<chat::HostResult<void>> persist_tool_messages(std::string conversation_id,
                                                            std::vector<nlohmann::json> messages) override;
  // Two levels of result: an error is a failed operation, while a success may still hold nullopt.
  // Test the outer level before reading the inner one.
  async::Task<chat::HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string conversation_id, std::string text, std::vector<llm::ToolCall> tool_calls,
      std::vector<nlohmann::json> reasoning_blocks) override;
  async::Task<chat::HostResult<std::string>> build_system_prompt(chat::TurnRequest request) override;
  async::Task<chat::HostResult<std::optional<chat::PromptSnapshot>>> build_prompt_snapshot(
      chat::TurnRequest request) override;
  async::Task<chat::HostResult<std::string>> annotate_attachments(
      std::string conversation_id, std::string text,
      std::vector<chat::ChatAttachmentRef> attachments) override;
  async::Task<chat::HostResult<std::vector<nlohmann::json>>> get_tool_defs() override;
  async::Task<chat::HostResult<std::vector<nlohmann::json>>> load_history(
      std::string conversation_id) override;
  async::Task<chat::HostResult<std::string>> get_env_info(std::string conversation_id) override;
  // Without a HostResult there is no error value to return: the caller gets a text whatever
  // happened.
  async::Task<std::string> list_skills_for_prompt(std::string conversation_id) override;
  async::Task<chat::HostResult<std::string>> get_workspace_root() override;
  // Not a task, so an override cannot await in here and slow work would hold up the caller.
  std::optional<std::filesystem::path> conversation_dir(std::string conversation_id) override;
  async::Task<chat::HostResult<chat::TurnConfigOverrides>> load_turn_config_overrides(
      chat::TurnRequest request) override;
  async::Task<chat::HostResult<std::vector<chat::AgentsMdEntry>>> load_agents_md(
      std::optional<std::string> authorized_workspace) override;
  async::Task<chat::HostResult<chat::ProjectMemory>> load_project_memory(std::string workspace,
                                                                         std::string user_text) override;
  async::Task<chat::HostResult<std::string>> load_core_memory(std::string conversation_id) override;
  async::Task<chat::HostResult<void>> persist_compact_boundary(
      storage::file_store::CompactBoundaryRecord record) override;
  async::Task<chat::HostResult<void>> persist_compact_messages(std::string conversation_id,
                                                               std::vector<nlohmann::json> messages) override;
  async::Task<chat::HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>>
  latest_compact_boundary(std::string conversation_id) override;

 private:
  // Declared before table_, hence initialised first and destroyed last: the initialiser of table_
  // may use it, and the host's share of the runtime outlasts the table.
  std::shared_ptr<ChatRuntime> runtime_;
  server::ChatRuntimeHost table_;
};

// The driver's model step as the runtime's step request (the value 90 is the chunk time-out).
LlmStepRequest to_llm_step_request(const chat::LlmStepRequest& request);
// Takes the result by value, so a caller that is done with it can move it in.
chat::LlmStepResult from_llm_step_result(LlmStepResult result);

}  // namespace tarvo::server
