#pragma once
// The host operations through which a chat turn reaches everything outside its loop: the model step,
// message persistence, prompt, tools, history, memories and compaction records. The turn driver sees only
// this interface; the chat runtime of the server adapts its operation table to it, and tests hand in a
// scripted host. Every operation takes its arguments by value (a caller may spawn instead of awaiting).
#include <any>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "llm/compact_summary_client.h"
#include "llm/model_request.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/pending_item.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::chat {

template <class T>
using HostResult = tl::expected<T, llm::AgentRunError>;

// One attachment of a chat request, with the id assigned to it.
struct ChatAttachmentRef {
  std::string id;
  std::string file_name;
  std::string file_path;
  std::string kind = "file";
  std::string file_type;
  std::optional<std::string> mime_type;
  std::optional<std::string> compression_state;
  std::uint64_t file_size = 0;
  bool operator==(const ChatAttachmentRef&) const = default;
};

// A message that waited in the session's queue while the conversation was busy and is merged into a turn.
struct QueuedTurnMessage {
  // The queued item's id; the stored message's id derives from it.
  std::string id;
  std::string text;
  std::optional<std::string> sender_nickname;
  std::vector<events::PendingAttachment> attachments;
  std::optional<events::ReasoningMode> reasoning_mode;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> metadata;
};

// The request of one turn, built by the session runtime.
struct TurnRequest {
  std::string conversation_id;
  std::string run_id;
  std::string message;
  std::vector<ChatAttachmentRef> attachments;
  std::optional<events::ReasoningMode> reasoning_mode;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> message_metadata;
  std::optional<std::string> team_name;
  std::optional<std::string> persona_id;
  std::vector<QueuedTurnMessage> queued_messages;
  std::optional<std::string> extra_instructions;
  // The digital employee the turn runs as; none: no agenda tools in its set or its model's list.
  std::optional<std::string> employee_id;
  // The turn neither adds its user message to the model's list nor stores it.
  bool omit_user_message = false;
  // Shared with whoever may cancel the run; a fresh handle when none is given.
  cancellation::CancellationHandle cancel;
};

// What the driver reads of the turn's model settings; `host_settings` is the host's own record, handed
// back to it with every model step.
struct TurnModelSettings {
  std::string model_name;
  std::optional<std::uint64_t> context_window;
  bool accepts_images = false;
  std::any host_settings;
  // The model the compaction summary is asked of (endpoint, key, thinking); none: the turn's model name
  // and window only.
  std::optional<llm::ModelConfig> summary_model;
};

enum class CachePolicy : std::uint8_t { StaticPrefix = 0, SessionDynamic = 1, Volatile = 2 };

struct PromptSection {
  std::string section_id;
  std::string content;
  std::optional<std::string> cache_break_reason;
  CachePolicy cache_policy = CachePolicy::SessionDynamic;
  bool operator==(const PromptSection&) const = default;
};

struct PromptSnapshot {
  std::vector<PromptSection> sections;
  std::vector<nlohmann::json> carried;  // passed along unchanged
};

struct TurnConfigOverrides {
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<nlohmann::json>> tool_defs;
  std::optional<std::string> authorized_workspace;  // its path
  std::optional<std::set<std::string>> allowed_tool_names;
};

struct AgentsMdEntry {
  std::string path;
  std::string content;
};

struct ProjectMemoryEntry {
  std::string name;
  std::string type;  // "user_preference", "project_constraint", "reference_info", "feedback"
  std::string file;
  std::string description;
  std::string content;
};

struct ProjectMemory {
  std::string text;
  std::vector<ProjectMemoryEntry> entries;
};

// An image attachment inlined for the model: media type and standard padded base64.
struct TurnImage {
  std::string media_type;
  std::string data_base64;
  bool operator==(const TurnImage&) const = default;
};

struct TurnImages {
  std::vector<TurnImage> images;
  std::set<std::string> included;  // file names
  std::set<std::string> skipped;   // file names of image attachments left as attachments
  std::uint64_t total_bytes = 0;
};

// A text that goes with every model request beside the messages; kind 0 is the project context.
struct TurnContextBlock {
  std::string text;
  std::uint8_t kind = 0;
  bool operator==(const TurnContextBlock&) const = default;
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

// One model step as the driver asks for it.
struct LlmStepRequest {
  std::vector<nlohmann::json> messages;
  std::vector<PromptSection> system_sections;
  std::string system_prompt;  // the non-empty sections joined by "\n\n"
  std::string dynamic_context;
  std::vector<TurnContextBlock> context_blocks;
  TurnImages images;
  std::vector<nlohmann::json> tool_defs;
  std::uint64_t token_budget = 0;
  std::uint64_t step_value = 90;
  std::uint64_t estimated_tokens = 0;
  bool no_tools = false;
  std::string conversation_id;
  std::string run_id;
  TurnModelSettings model_settings;
};

namespace step {
struct ToolCalls {
  TokenUsage usage;
  std::string text;
  std::vector<nlohmann::json> reasoning_blocks;
  std::vector<llm::ToolCall> tool_calls;  // in model order
};
struct ContentComplete {
  TokenUsage usage;
  std::optional<std::string> stop_reason;  // "end_turn", "tool_use", "max_tokens", "stop_sequence", "aborted"
  std::string text;
  std::vector<nlohmann::json> reasoning_blocks;
};
struct Cancelled {
  std::string text;  // streamed before the cancellation
};
}  // namespace step
using LlmStepOutcome = std::variant<step::ToolCalls, step::ContentComplete, step::Cancelled>;
using LlmStepResult = HostResult<LlmStepOutcome>;

struct PersistedAssistantMessage {
  std::string id;
  nlohmann::json content;
};

class ChatRuntimeHost {
 public:
  virtual ~ChatRuntimeHost() = default;

  virtual async::Task<LlmStepResult> run_llm_step(LlmStepRequest request, events::EventBus bus,
                                                  cancellation::CancellationHandle cancel) = 0;
  virtual async::Task<HostResult<TurnModelSettings>> load_model_settings(TurnRequest request) = 0;

  // The final answer with the thinking blocks of the step that gave it, and assistant error replies with
  // every list empty.
  virtual async::Task<HostResult<PersistedAssistantMessage>> persist_assistant_message(
      std::string conversation_id, std::string content, std::vector<llm::ToolCall> tool_calls,
      std::vector<std::string> produced_file_ids, std::vector<nlohmann::json> produced_files,
      std::vector<nlohmann::json> reasoning_blocks, std::optional<storage::file_store::MessageError> error) = 0;
  // Stores a user message whose content is the user message record; answers the new id.
  virtual async::Task<HostResult<std::string>> persist_user_message(
      std::string conversation_id, std::string content, std::vector<ChatAttachmentRef> attachments,
      std::optional<events::ReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
      std::optional<nlohmann::json> metadata) = 0;
  // The same under an id derived from `message_id` (the run or queued item it answers), so that a restart
  // can tell an accepted message that was stored from one that was not. Hosts that mint their own ids
  // ignore it.
  virtual async::Task<HostResult<std::string>> persist_user_message_as(
      std::string message_id, std::string conversation_id, std::string content,
      std::vector<ChatAttachmentRef> attachments, std::optional<events::ReasoningMode> reasoning_mode,
      std::optional<std::string> client_message_id, std::optional<nlohmann::json> metadata);
  virtual async::Task<HostResult<std::string>> persist_context_modifier_message(
      std::string conversation_id, std::string content, std::optional<std::string> tool_call_id) = 0;
  virtual async::Task<HostResult<void>> persist_tool_messages(std::string conversation_id,
                                                              std::vector<nlohmann::json> messages) = 0;
  virtual async::Task<HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string conversation_id, std::string text, std::vector<llm::ToolCall> tool_calls,
      std::vector<nlohmann::json> reasoning_blocks) = 0;

  virtual async::Task<HostResult<std::string>> build_system_prompt(TurnRequest request) = 0;
  virtual async::Task<HostResult<std::optional<PromptSnapshot>>> build_prompt_snapshot(
      TurnRequest request) = 0;
  virtual async::Task<HostResult<std::string>> annotate_attachments(
      std::string conversation_id, std::string text, std::vector<ChatAttachmentRef> attachments) = 0;
  virtual async::Task<HostResult<std::vector<nlohmann::json>>> get_tool_defs() = 0;
  virtual async::Task<HostResult<std::vector<nlohmann::json>>> load_history(std::string conversation_id) = 0;
  virtual async::Task<HostResult<std::string>> get_env_info(std::string conversation_id) = 0;
  virtual async::Task<std::string> list_skills_for_prompt(std::string conversation_id) = 0;
  virtual async::Task<HostResult<std::string>> get_workspace_root() = 0;
  virtual std::optional<std::filesystem::path> conversation_dir(std::string conversation_id) = 0;
  virtual async::Task<HostResult<TurnConfigOverrides>> load_turn_config_overrides(TurnRequest request) = 0;
  virtual async::Task<HostResult<std::vector<AgentsMdEntry>>> load_agents_md(
      std::optional<std::string> authorized_workspace) = 0;
  virtual async::Task<HostResult<ProjectMemory>> load_project_memory(std::string workspace,
                                                                     std::string user_text) = 0;
  virtual async::Task<HostResult<std::string>> load_core_memory(std::string conversation_id) = 0;

  // The canonical id of the enabled skill a selected reference names; none when it names no such skill.
  virtual async::Task<std::optional<std::string>> resolve_selected_skill(std::string conversation_id,
                                                                         std::string reference);

  // Rewrites the stored tool message named by the message's "msgId" with its "content" (a shortened
  // result whose full text went to an artifact file).
  virtual async::Task<HostResult<void>> update_tool_result_message(std::string conversation_id,
                                                                   nlohmann::json message);

  // Compaction records (used once the history preprocessing compacts inside a turn).
  virtual async::Task<HostResult<void>> persist_compact_boundary(
      storage::file_store::CompactBoundaryRecord record);
  virtual async::Task<HostResult<void>> persist_compact_messages(std::string conversation_id,
                                                                 std::vector<nlohmann::json> messages);
  virtual async::Task<HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>>
  latest_compact_boundary(std::string conversation_id);
};

// Lets a turn that waits for the user free its run slot and take it back. Resuming retries while the
// registry is full and gives up quietly once the turn is cancelled.
class RunSuspensionControl {
 public:
  virtual ~RunSuspensionControl() = default;
  virtual async::Task<HostResult<void>> suspend_active_run(std::string conversation_id, std::string run_id) = 0;
  virtual async::Task<HostResult<void>> resume_suspended_run(std::string conversation_id, std::string run_id,
                                                             cancellation::CancellationHandle cancel) = 0;
};

}  // namespace tarvo::runtime::chat
