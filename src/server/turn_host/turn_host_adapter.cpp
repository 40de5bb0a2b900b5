#include "server/turn_host/turn_host_adapter.h"

#include <stdexcept>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "llm/multimodal_blocks.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/chat_runtime_host.h"
#include "server/turn_host/llm_step.h"
#include "server/turn_host/model_settings.h"

namespace tarvo::server::turn_host {

namespace chat = runtime::chat;
namespace fss = storage::file_store;
using Host = std::shared_ptr<server::turn_host::ChatRuntimeHost>;

namespace {

// The operations take their host by value so that a spawned call keeps it alive.

ChatRequest chat_request_of(const chat::TurnRequest& turn) {
  ChatRequest r;
  r.id = turn.run_id;
  r.conversation_id = turn.conversation_id;
  r.message = turn.message;
  // Every field the stored message keeps of an attachment, so an image stays an image with its size.
  for (const auto& a : turn.attachments) {
    nlohmann::json attachment = {{"id", a.id},
                                 {"fileName", a.file_name},
                                 {"filePath", a.file_path},
                                 {"fileType", a.file_type},
                                 {"kind", a.kind},
                                 {"fileSize", a.file_size},
                                 {"mimeType", a.mime_type ? nlohmann::json(*a.mime_type) : nlohmann::json()}};
    if (a.compression_state) attachment["compressionState"] = *a.compression_state;
    r.attachments.push_back(std::move(attachment));
  }
  if (turn.reasoning_mode)
    r.reasoning_mode = *turn.reasoning_mode == runtime::events::ReasoningMode::Deep ? ChatReasoningMode::Deep
                                                                            : ChatReasoningMode::Auto;
  r.client_message_id = turn.client_message_id;
  r.metadata = turn.message_metadata;
  r.persona_id = turn.persona_id;
  r.employee_id = turn.employee_id;
  return r;
}

chat::TokenUsage usage_of(const StepUsage& u) {
  return {u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens};
}

std::vector<nlohmann::json> plain_list(const nlohmann::ordered_json& list) {
  std::vector<nlohmann::json> out;
  out.reserve(list.size());
  // A structural copy: the same value its text would parse back to, without writing and reading it.
  for (const auto& item : list) out.emplace_back(nlohmann::json(item));
  return out;
}

// The user message's images as the request's image blocks; none without images.
std::optional<llm::AnthropicMultimodalTurn> multimodal_turn_of(const chat::TurnImages& images) {
  if (images.images.empty()) return std::nullopt;
  llm::AnthropicMultimodalTurn turn;
  for (const auto& image : images.images)
    turn.image_blocks.emplace_back(llm::AnthropicImageBlock{llm::AnthropicBase64Source{image.media_type, image.data_base64}});
  turn.image_count = images.images.size();
  turn.image_bytes_total = images.total_bytes;
  return turn;
}

async::Task<chat::LlmStepResult> step_op(Host host, chat::LlmStepRequest request, runtime::events::EventBus bus,
                                         runtime::cancellation::CancellationHandle cancel) {
  server::turn_host::LlmStepRequest step;
  step.messages = std::move(request.messages);
  step.system_prompt = std::move(request.system_prompt);
  for (const auto& block : request.context_blocks) step.system_blocks.push_back({block.text, false});
  step.leading_user_text = std::move(request.dynamic_context);
  step.tool_definitions = std::move(request.tool_defs);
  if (const auto* settings = std::any_cast<ModelSettings>(&request.model_settings.host_settings))
    step.model_settings = *settings;
  step.conversation_id = std::move(request.conversation_id);
  step.run_id = std::move(request.run_id);
  step.token_budget = request.token_budget;
  step.chunk_timeout_secs = request.step_value;
  step.estimated_tokens = request.estimated_tokens;
  step.force_no_tools = request.no_tools;
  step.multimodal_turn = multimodal_turn_of(request.images);
  auto result =
      co_await server::turn_host::run_llm_step(host->state(), std::move(step), std::move(bus), std::move(cancel));
  if (auto* uses = std::get_if<LlmStepResult::ToolUse>(&result.value)) {
    chat::step::ToolCalls out{
        usage_of(uses->usage), std::move(uses->content), std::move(uses->thinking_blocks), {}};
    for (auto& call : uses->tool_calls) out.tool_calls.push_back({call.id, call.name, std::move(call.input)});
    co_return chat::LlmStepOutcome{std::move(out)};
  }
  if (auto* done = std::get_if<LlmStepResult::ContentComplete>(&result.value))
    co_return chat::LlmStepOutcome{chat::step::ContentComplete{usage_of(done->usage), done->stop_reason,
                                                               std::move(done->content),
                                                               std::move(done->thinking_blocks)}};
  if (auto* cancelled = std::get_if<LlmStepResult::Cancelled>(&result.value))
    co_return chat::LlmStepOutcome{chat::step::Cancelled{std::move(cancelled->partial_content)}};
  co_return tl::unexpected(std::get<LlmStepResult::Failed>(result.value).error);
}

async::Task<chat::HostResult<chat::TurnModelSettings>> settings_op(Host host, chat::TurnRequest request) {
  auto settings = co_await server::turn_host::load_model_settings(host->state(), chat_request_of(request));
  chat::TurnModelSettings out;
  out.model_name = settings.cloud_gateway_mode && !settings.cloud_model.empty() ? settings.cloud_model
                                                                                : settings.primary_model;
  out.context_window = settings.context_window;
  // The cloud gateway's request declares "image_input" whenever it carries an image and the gateway routes
  // it to a model that reads them, so there the turn always sends its images; a legacy-mode model is judged
  // by its name in the driver.
  out.accepts_images = settings.cloud_gateway_mode;
  out.summary_model = server::turn_host::summary_model_config(settings, settings.context_window);
  out.host_settings = std::move(settings);
  co_return out;
}

async::Task<chat::HostResult<std::string>> system_prompt_op(Host host, chat::TurnRequest request) {
  co_return co_await host->build_system_prompt(chat_request_of(request));
}

chat::CachePolicy policy_of(llm::CacheClass cache) {
  switch (cache) {
    case llm::CacheClass::Base:
      return chat::CachePolicy::StaticPrefix;
    case llm::CacheClass::Context:
      return chat::CachePolicy::SessionDynamic;
    default:
      return chat::CachePolicy::Volatile;
  }
}

async::Task<chat::HostResult<std::optional<chat::PromptSnapshot>>> snapshot_op(Host host,
                                                                               chat::TurnRequest request) {
  auto snapshot = co_await host->build_prompt_snapshot(chat_request_of(request));
  chat::PromptSnapshot out;
  for (const auto& s : snapshot.sections)
    out.sections.push_back({s.name, s.text, s.extra, policy_of(s.cache)});
  co_return std::optional<chat::PromptSnapshot>{std::move(out)};
}

async::Task<chat::HostResult<std::string>> attachments_op(Host host, std::string conversation_id,
                                                          std::string text,
                                                          std::vector<chat::ChatAttachmentRef> attachments) {
  chat::TurnRequest turn;
  turn.attachments = std::move(attachments);
  co_return co_await host->build_attachment_notice(std::move(conversation_id), std::move(text),
                                                   chat_request_of(turn).attachments);
}

async::Task<chat::HostResult<std::vector<nlohmann::json>>> tool_defs_op(Host host) {
  co_return plain_list(host->get_tool_defs());
}

async::Task<chat::HostResult<std::vector<nlohmann::json>>> history_op(Host host,
                                                                      std::string conversation_id) {
  co_return co_await host->load_history(std::move(conversation_id));
}

async::Task<chat::HostResult<std::string>> env_op(Host host, std::string conversation_id) {
  co_return co_await host->get_env_info(std::move(conversation_id));
}

// Both read the skill folders and resolve their paths on disk: on the blocking pool.
async::Task<std::string> skills_op(Host host, std::string conversation_id) {
  auto list = [host, conversation_id] { return host->build_skills_listing(conversation_id); };
  auto listed = co_await async::run_blocking(std::move(list));
  if (!listed) throw std::runtime_error(listed.error().full_text());
  co_return std::move(*listed);
}

async::Task<std::optional<std::string>> selected_skill_op(Host host, std::string conversation_id,
                                                          std::string reference) {
  if (reference.empty()) co_return std::nullopt;
  auto resolve = [host, conversation_id, reference] {
    return host->resolve_skill_id(std::filesystem::path(reference), conversation_id);
  };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (!resolved) throw std::runtime_error(resolved.error().full_text());
  co_return std::move(*resolved);
}

async::Task<chat::HostResult<std::string>> root_op(Host host) {
  co_return host->workspace_root_path().string();
}

async::Task<chat::HostResult<chat::TurnConfigOverrides>> turn_config_op(Host host,
                                                                        chat::TurnRequest request) {
  auto config = co_await host->load_turn_config_overrides(chat_request_of(request));
  chat::TurnConfigOverrides out;
  out.max_iterations = config.max_iterations;
  out.token_budget = config.token_budget;
  out.system_prompt = std::move(config.system_prompt_override);
  if (config.tool_defs) out.tool_defs = plain_list(*config.tool_defs);
  if (config.work_folder) out.authorized_workspace = config.work_folder->path.string();
  out.allowed_tool_names = std::move(config.allowed_tool_names);
  co_return out;
}

async::Task<chat::HostResult<std::vector<chat::AgentsMdEntry>>> agents_md_op(
    Host host, std::optional<std::string> workspace) {
  std::optional<std::filesystem::path> folder;
  if (workspace) folder = std::filesystem::path(*workspace);
  auto entries = co_await host->load_agents_md(std::move(folder));
  std::vector<chat::AgentsMdEntry> out;
  for (auto& e : entries) out.push_back({std::move(e.path), std::move(e.text)});
  co_return out;
}

async::Task<chat::HostResult<chat::ProjectMemory>> memory_op(Host host, std::string workspace,
                                                             std::string text) {
  auto loaded = host->load_project_memories(workspace, text);
  if (!loaded) co_return tl::unexpected(loaded.error());
  chat::ProjectMemory out;
  out.text = std::move(loaded->index_text);
  for (auto& e : loaded->entries)
    out.entries.push_back({std::move(e.name), std::string(runtime::memory::memory_type_word(e.type)),
                           e.relative_path.string(), std::move(e.description), std::move(e.content)});
  co_return out;
}

async::Task<chat::HostResult<std::string>> core_memory_op(Host host) { co_return host->load_shared_memory(); }

async::Task<chat::HostResult<void>> boundary_op(Host host, fss::CompactBoundaryRecord record) {
  co_return host->persist_compact_boundary(record);
}

async::Task<chat::HostResult<void>> compact_messages_op(Host host, std::string conversation_id,
                                                        std::vector<nlohmann::json> messages) {
  co_return host->persist_compact_messages(conversation_id, messages);
}

async::Task<chat::HostResult<std::optional<fss::CompactBoundaryRecord>>> last_boundary_op(
    Host host, std::string conversation_id) {
  co_return host->load_compact_boundary(conversation_id);
}

async::Task<chat::HostResult<void>> update_tool_message_op(Host host, std::string conversation_id,
                                                           nlohmann::json message) {
  co_return co_await host->update_tool_result_message(std::move(conversation_id), std::move(message));
}

std::vector<nlohmann::json> tool_call_values(const std::vector<llm::ToolCall>& calls) {
  std::vector<nlohmann::json> out;
  for (const auto& c : calls) out.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  return out;
}

async::Task<chat::HostResult<chat::PersistedAssistantMessage>> assistant_op(Host host,
                                                                            AssistantAnswer answer) {
  auto stored = co_await host->persist_assistant_message(std::move(answer));
  if (!stored) co_return tl::unexpected(stored.error());
  co_return chat::PersistedAssistantMessage{std::move(stored->first), std::move(stored->second)};
}

}  // namespace

ChatTurnHostAdapter::ChatTurnHostAdapter(std::shared_ptr<ChatRuntime> state)
    : host_(std::make_shared<server::turn_host::ChatRuntimeHost>(std::move(state))) {}

async::Task<chat::LlmStepResult> ChatTurnHostAdapter::run_llm_step(chat::LlmStepRequest request,
                                                                   runtime::events::EventBus bus,
                                                                   runtime::cancellation::CancellationHandle cancel) {
  return step_op(host_, std::move(request), std::move(bus), std::move(cancel));
}

async::Task<chat::HostResult<chat::TurnModelSettings>> ChatTurnHostAdapter::load_model_settings(
    chat::TurnRequest request) {
  return settings_op(host_, std::move(request));
}

async::Task<chat::HostResult<chat::PersistedAssistantMessage>> ChatTurnHostAdapter::persist_assistant_message(
    std::string conversation_id, std::string content, std::vector<llm::ToolCall> tool_calls,
    std::vector<std::string> produced_file_ids, std::vector<nlohmann::json> produced_files,
    std::vector<nlohmann::json> reasoning_blocks, std::optional<fss::MessageError> error) {
  AssistantAnswer answer;
  answer.conversation_id = std::move(conversation_id);
  answer.content = std::move(content);
  answer.tool_calls = tool_call_values(tool_calls);
  answer.generated_file_ids = std::move(produced_file_ids);
  answer.file_metas = std::move(produced_files);
  answer.thinking_blocks = std::move(reasoning_blocks);
  answer.error = std::move(error);
  return assistant_op(host_, std::move(answer));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::persist_user_message(
    std::string conversation_id, std::string content, std::vector<chat::ChatAttachmentRef> attachments,
    std::optional<runtime::events::ReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
    std::optional<nlohmann::json> metadata) {
  chat::TurnRequest turn;
  turn.attachments = std::move(attachments);
  turn.reasoning_mode = reasoning_mode;
  auto request = chat_request_of(turn);
  return host_->persist_user_message(std::move(conversation_id), std::move(content),
                                     std::move(request.attachments), request.reasoning_mode,
                                     std::move(client_message_id), std::move(metadata));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::persist_user_message_as(
    std::string message_id, std::string conversation_id, std::string content,
    std::vector<chat::ChatAttachmentRef> attachments, std::optional<runtime::events::ReasoningMode> reasoning_mode,
    std::optional<std::string> client_message_id, std::optional<nlohmann::json> metadata) {
  chat::TurnRequest turn;
  turn.attachments = std::move(attachments);
  turn.reasoning_mode = reasoning_mode;
  auto request = chat_request_of(turn);
  std::optional<std::string> id;
  if (!message_id.empty()) id = std::move(message_id);
  return host_->persist_user_message(std::move(conversation_id), std::move(content),
                                     std::move(request.attachments), request.reasoning_mode,
                                     std::move(client_message_id), std::move(metadata), std::move(id));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::persist_context_modifier_message(
    std::string conversation_id, std::string content, std::optional<std::string> tool_call_id) {
  return host_->persist_context_modifier_message(std::move(conversation_id), std::move(content),
                                                 std::move(tool_call_id));
}

async::Task<chat::HostResult<void>> ChatTurnHostAdapter::persist_tool_messages(
    std::string conversation_id, std::vector<nlohmann::json> messages) {
  return host_->persist_tool_result_messages(std::move(conversation_id), std::move(messages));
}

async::Task<chat::HostResult<std::optional<std::string>>>
ChatTurnHostAdapter::persist_iteration_assistant_message(std::string conversation_id, std::string text,
                                                         std::vector<llm::ToolCall> tool_calls,
                                                         std::vector<nlohmann::json> reasoning_blocks) {
  return host_->persist_iteration_assistant_message(
      std::move(conversation_id), std::move(text), tool_call_values(tool_calls), std::move(reasoning_blocks));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::build_system_prompt(
    chat::TurnRequest request) {
  return system_prompt_op(host_, std::move(request));
}

async::Task<chat::HostResult<std::optional<chat::PromptSnapshot>>> ChatTurnHostAdapter::build_prompt_snapshot(
    chat::TurnRequest request) {
  return snapshot_op(host_, std::move(request));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::annotate_attachments(
    std::string conversation_id, std::string text, std::vector<chat::ChatAttachmentRef> attachments) {
  return attachments_op(host_, std::move(conversation_id), std::move(text), std::move(attachments));
}

async::Task<chat::HostResult<std::vector<nlohmann::json>>> ChatTurnHostAdapter::get_tool_defs() {
  return tool_defs_op(host_);
}

async::Task<chat::HostResult<std::vector<nlohmann::json>>> ChatTurnHostAdapter::load_history(
    std::string conversation_id) {
  return history_op(host_, std::move(conversation_id));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::get_env_info(std::string conversation_id) {
  return env_op(host_, std::move(conversation_id));
}

async::Task<std::string> ChatTurnHostAdapter::list_skills_for_prompt(std::string conversation_id) {
  return skills_op(host_, std::move(conversation_id));
}

async::Task<std::optional<std::string>> ChatTurnHostAdapter::resolve_selected_skill(std::string conversation_id,
                                                                                    std::string reference) {
  return selected_skill_op(host_, std::move(conversation_id), std::move(reference));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::get_workspace_root() {
  return root_op(host_);
}

std::optional<std::filesystem::path> ChatTurnHostAdapter::conversation_dir(std::string conversation_id) {
  return host_->conversation_folder(conversation_id);
}

async::Task<chat::HostResult<chat::TurnConfigOverrides>> ChatTurnHostAdapter::load_turn_config_overrides(
    chat::TurnRequest request) {
  return turn_config_op(host_, std::move(request));
}

async::Task<chat::HostResult<std::vector<chat::AgentsMdEntry>>> ChatTurnHostAdapter::load_agents_md(
    std::optional<std::string> authorized_workspace) {
  return agents_md_op(host_, std::move(authorized_workspace));
}

async::Task<chat::HostResult<chat::ProjectMemory>> ChatTurnHostAdapter::load_project_memory(
    std::string workspace, std::string user_text) {
  return memory_op(host_, std::move(workspace), std::move(user_text));
}

async::Task<chat::HostResult<std::string>> ChatTurnHostAdapter::load_core_memory(std::string) {
  return core_memory_op(host_);
}

async::Task<chat::HostResult<void>> ChatTurnHostAdapter::update_tool_result_message(std::string conversation_id,
                                                                                   nlohmann::json message) {
  return update_tool_message_op(host_, std::move(conversation_id), std::move(message));
}

async::Task<chat::HostResult<void>> ChatTurnHostAdapter::persist_compact_boundary(
    fss::CompactBoundaryRecord record) {
  return boundary_op(host_, std::move(record));
}

async::Task<chat::HostResult<void>> ChatTurnHostAdapter::persist_compact_messages(
    std::string conversation_id, std::vector<nlohmann::json> messages) {
  return compact_messages_op(host_, std::move(conversation_id), std::move(messages));
}

async::Task<chat::HostResult<std::optional<fss::CompactBoundaryRecord>>>
ChatTurnHostAdapter::latest_compact_boundary(std::string conversation_id) {
  return last_boundary_op(host_, std::move(conversation_id));
}

}  // namespace tarvo::server::turn_host
