#include "server/chat_runtime/turn_host.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "server/chat_runtime.h"
#include "server/chat_runtime/llm_step.h"
#include "server/chat_runtime/model_settings.h"

namespace tarvo::server {
namespace {

using nlohmann::json;

chat::TokenUsage usage_of(const StepUsage& u) {
  return chat::TokenUsage{u.input_tokens, u.output_tokens, u.cache_creation_input_tokens,
                          u.cache_read_input_tokens};
}

ChatRequest chat_request_of(const chat::TurnRequest& request) {
  ChatRequest out = default_chat_request();
  out.conversation_id = request.conversation_id;
  out.message = request.message;
  if (request.reasoning_mode)
    out.reasoning_mode = *request.reasoning_mode == runtime::ReasoningMode::Deep ? ChatReasoningMode::Deep
                                                                                 : ChatReasoningMode::Auto;
  out.client_message_id = request.client_message_id;
  out.metadata = request.message_metadata;
  out.persona_id = request.persona_id;
  return out;
}

}  // namespace

LlmStepRequest to_llm_step_request(const chat::LlmStepRequest& request) {
  LlmStepRequest out;
  out.messages = request.messages;
  out.system_prompt = request.system_prompt;
  for (const auto& block : request.context_blocks)
    out.system_blocks.push_back(SystemPromptBlock{block.text, false});
  out.leading_user_text = request.dynamic_context;
  out.tool_definitions = request.tool_defs;
  if (const auto* settings = std::any_cast<ModelSettings>(&request.model_settings.host_settings))
    out.model_settings = *settings;
  out.conversation_id = request.conversation_id;
  out.run_id = request.run_id;
  out.token_budget = request.token_budget;
  out.chunk_timeout_secs = request.step_value;
  out.estimated_tokens = request.estimated_tokens;
  out.force_no_tools = request.no_tools;
  return out;
}

chat::LlmStepResult from_llm_step_result(LlmStepResult result) {
  if (auto* calls = std::get_if<LlmStepResult::ToolUse>(&result.value)) {
    chat::step::ToolCalls out{
        usage_of(calls->usage), std::move(calls->content), std::move(calls->thinking_blocks), {}};
    for (auto& call : calls->tool_calls)
      out.tool_calls.push_back(
          llm::ToolCall{std::move(call.id), std::move(call.name), std::move(call.input)});
    return chat::LlmStepOutcome{std::move(out)};
  }
  if (auto* done = std::get_if<LlmStepResult::ContentComplete>(&result.value)) {
    std::optional<std::string> stop;
    if (!done->stop_reason.empty()) stop = std::move(done->stop_reason);
    return chat::LlmStepOutcome{chat::step::ContentComplete{
        usage_of(done->usage), std::move(stop), std::move(done->content), std::move(done->thinking_blocks)}};
  }
  if (auto* cancelled = std::get_if<LlmStepResult::Cancelled>(&result.value))
    return chat::LlmStepOutcome{chat::step::Cancelled{std::move(cancelled->partial_content)}};
  return tl::unexpected(std::get<LlmStepResult::Failed>(result.value).error);
}

ChatRuntimeTurnHost::ChatRuntimeTurnHost(std::shared_ptr<ChatRuntime> runtime)
    : runtime_(runtime), table_(std::move(runtime)) {}

async::Task<chat::LlmStepResult> ChatRuntimeTurnHost::run_llm_step(chat::LlmStepRequest request,
                                                                   runtime::EventBus bus,
                                                                   runtime::CancellationHandle cancel) {
  LlmStepRequest step = to_llm_step_request(request);
  LlmStepResult result =
      co_await server::run_llm_step(runtime_, std::move(step), std::move(bus), std::move(cancel));
  co_return from_llm_step_result(std::move(result));
}

async::Task<HostResult<chat::TurnModelSettings>> ChatRuntimeTurnHost::load_model_settings(
    chat::TurnRequest request) {
  ChatRequest chat_request = chat_request_of(request);
  ModelSettings settings = co_await server::load_model_settings(runtime_, std::move(chat_request));
  chat::TurnModelSettings out;
  out.model_name = !settings.cloud_model.empty() ? settings.cloud_model : settings.primary_model;
  out.context_window = settings.context_window;
  out.host_settings = std::move(settings);
  co_return out;
}

async::Task<HostResult<chat::PersistedAssistantMessage>> ChatRuntimeTurnHost::persist_assistant_message(
    std::string, std::string, std::vector<llm::ToolCall>, std::vector<std::string>, std::vector<json>,
    std::optional<storage::file_store::MessageError>) {
  co_return tl::unexpected(server::ChatRuntimeHost::persistence_not_available().error());
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::persist_user_message(
    std::string, std::string, std::vector<chat::ChatAttachmentRef>, std::optional<runtime::ReasoningMode>,
    std::optional<std::string>, std::optional<json>) {
  co_return tl::unexpected(server::ChatRuntimeHost::persistence_not_available().error());
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::persist_context_modifier_message(
    std::string, std::string, std::optional<std::string>) {
  co_return tl::unexpected(server::ChatRuntimeHost::persistence_not_available().error());
}

async::Task<HostResult<void>> ChatRuntimeTurnHost::persist_tool_messages(std::string, std::vector<json>) {
  co_return server::ChatRuntimeHost::persistence_not_available();
}

async::Task<HostResult<std::optional<std::string>>> ChatRuntimeTurnHost::persist_iteration_assistant_message(
    std::string, std::string, std::vector<llm::ToolCall>, std::vector<json>) {
  co_return tl::unexpected(server::ChatRuntimeHost::persistence_not_available().error());
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::build_system_prompt(chat::TurnRequest) {
  co_return runtime_->system_prompt_override.value_or("");
}

async::Task<HostResult<std::optional<chat::PromptSnapshot>>> ChatRuntimeTurnHost::build_prompt_snapshot(
    chat::TurnRequest) {
  co_return std::optional<chat::PromptSnapshot>{};
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::annotate_attachments(
    std::string, std::string text, std::vector<chat::ChatAttachmentRef>) {
  co_return text;
}

async::Task<HostResult<std::vector<json>>> ChatRuntimeTurnHost::get_tool_defs() {
  std::vector<json> out;
  for (const auto& def : table_.get_tool_defs()) out.push_back(json::parse(def.dump()));
  co_return out;
}

async::Task<HostResult<std::vector<json>>> ChatRuntimeTurnHost::load_history(std::string) {
  co_return std::vector<json>{};
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::get_env_info(std::string) {
  co_return std::string();
}

async::Task<std::string> ChatRuntimeTurnHost::list_skills_for_prompt(std::string) { co_return std::string(); }

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::get_workspace_root() { co_return std::string(); }

std::optional<std::filesystem::path> ChatRuntimeTurnHost::conversation_dir(std::string conversation_id) {
  std::filesystem::path folder = table_.conversation_folder(conversation_id);
  if (folder.empty()) return std::nullopt;
  return folder;
}

async::Task<HostResult<chat::TurnConfigOverrides>> ChatRuntimeTurnHost::load_turn_config_overrides(
    chat::TurnRequest request) {
  const std::string conversation_id = request.conversation_id;
  auto read = [this, conversation_id] { return table_.load_turn_config_overrides(conversation_id); };
  auto loaded = co_await async::run_blocking(std::move(read));
  if (!loaded) co_return tl::unexpected(llm::AgentRunError::persistence(loaded.error().message()));
  chat::TurnConfigOverrides out;
  if (loaded->max_iterations) out.max_iterations = *loaded->max_iterations;
  out.token_budget = loaded->token_budget;
  out.system_prompt = loaded->system_prompt_override;
  if (loaded->tool_defs) {
    std::vector<json> defs;
    for (const auto& def : *loaded->tool_defs) defs.push_back(json::parse(def.dump()));
    out.tool_defs = std::move(defs);
  }
  if (loaded->work_folder) out.authorized_workspace = loaded->work_folder->path.string();
  if (!loaded->allowed_tool_names.empty()) out.allowed_tool_names = loaded->allowed_tool_names;
  co_return out;
}

async::Task<HostResult<std::vector<chat::AgentsMdEntry>>> ChatRuntimeTurnHost::load_agents_md(
    std::optional<std::string>) {
  co_return std::vector<chat::AgentsMdEntry>{};
}

async::Task<HostResult<chat::ProjectMemory>> ChatRuntimeTurnHost::load_project_memory(std::string,
                                                                                      std::string) {
  co_return chat::ProjectMemory{};
}

async::Task<HostResult<std::string>> ChatRuntimeTurnHost::load_core_memory(std::string) {
  auto read = [this] { return table_.load_shared_memory(); };
  auto text = co_await async::run_blocking(std::move(read));
  if (!text) co_return tl::unexpected(llm::AgentRunError::persistence(text.error().message()));
  co_return std::move(*text);
}

async::Task<HostResult<void>> ChatRuntimeTurnHost::persist_compact_boundary(
    storage::file_store::CompactBoundaryRecord record) {
  co_return table_.persist_compact_boundary(record);
}

async::Task<HostResult<void>> ChatRuntimeTurnHost::persist_compact_messages(std::string conversation_id,
                                                                            std::vector<json> messages) {
  co_return table_.persist_compact_messages(conversation_id, messages);
}

async::Task<HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>>
ChatRuntimeTurnHost::latest_compact_boundary(std::string conversation_id) {
  co_return table_.load_compact_boundary(conversation_id);
}

}  // namespace tarvo::server
