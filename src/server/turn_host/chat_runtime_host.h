#pragma once
// The operations through which a chat turn reaches everything outside its loop, in the fixed order of the
// dispatch table the turn driver relies on. Operations that await the network or a loader answer a Task
// that holds its own reference to the state; the others answer directly. The model step and the model
// settings are the coroutines of llm_step and model_settings.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "llm/prompts.h"
#include "runtime/memory/project_memory.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/model_settings.h"
#include "server/turn_host/message_persistence.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/personas.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::turn_host {

struct ChatRuntime;

template <class T>
using HostResult = tl::expected<T, llm::AgentRunError>;

inline constexpr std::array<std::string_view, 28> kHostOperationNames = {
    "run_llm_step",
    "load_default_llm_config",
    "load_llm_config",
    "save_assistant_message",
    "persist_assistant_message",
    "persist_user_message",
    "persist_context_modifier_message",
    "persist_tool_result_messages",
    "update_tool_result_message",
    "persist_iteration_assistant_message",
    "noop_operation",
    "build_system_prompt",
    "build_prompt_snapshot",
    "build_attachment_notice",
    "get_tool_defs",
    "load_history",
    "get_env_info",
    "build_skills_listing",
    "resolve_skill_id",
    "workspace_root_path",
    "conversation_folder",
    "load_turn_config_overrides",
    "load_agents_md",
    "load_project_memories",
    "load_shared_memory",
    "persist_compact_boundary",
    "persist_compact_messages",
    "load_compact_boundary",
};

// What a turn may use; `tool_defs` objects are {"name","description","parameters"}.
struct TurnConfigOverrides {
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::string> system_prompt_override;
  std::optional<nlohmann::ordered_json> tool_defs;
  std::optional<WorkFolder> work_folder;
  std::set<std::string> allowed_tool_names;
};

// The assembled prompt as sections, and a second list this host leaves empty.
struct PromptSnapshot {
  std::vector<llm::SystemPromptPart> sections;
  std::vector<llm::SystemPromptPart> extra_sections;
};

// What a turn's system prompt is rendered from; each part may be missing.
struct PromptInputs {
  std::optional<storage::file_store::Persona> persona;
  std::optional<std::string> product_name;
  std::optional<std::string> emergency_prompt;
};

// personas/<id>.json under the root; nothing for an unsafe id or a missing or unparsable file.
std::optional<storage::file_store::Persona> load_persona(const std::filesystem::path& store_root,
                                                         const std::string& id);
// The persona personas/index.json names active; nothing without one.
std::optional<storage::file_store::Persona> load_active_persona(const std::filesystem::path& store_root);

class ChatRuntimeHost {
 public:
  explicit ChatRuntimeHost(std::shared_ptr<ChatRuntime> state) : state_(std::move(state)) {}
  const std::shared_ptr<ChatRuntime>& state() const { return state_; }

  // The signed-in account's store, else the runtime's own.
  std::shared_ptr<storage::file_store::FileStore> current_store() const;

  // What an operation answers where no persistence is wired.
  static HostResult<void> persistence_not_available();

  // The messages of a turn (message_persistence.h).
  async::Task<HostResult<std::string>> persist_assistant_message_id(AssistantAnswer answer) const;
  async::Task<HostResult<std::pair<std::string, nlohmann::json>>> persist_assistant_message(
      AssistantAnswer answer) const;
  async::Task<HostResult<std::string>> persist_user_message(std::string conversation_id, std::string text,
                                                            std::vector<nlohmann::json> attachments,
                                                            std::optional<ChatReasoningMode> reasoning_mode,
                                                            std::optional<std::string> client_message_id,
                                                            std::optional<nlohmann::json> metadata,
                                                            std::optional<std::string> message_id = {}) const;
  async::Task<HostResult<std::string>> persist_context_modifier_message(
      std::string conversation_id, std::string text, std::optional<std::string> tool_call_id) const;
  async::Task<HostResult<void>> persist_tool_result_messages(std::string conversation_id,
                                                             std::vector<nlohmann::json> projections) const;
  async::Task<HostResult<void>> update_tool_result_message(std::string conversation_id,
                                                           nlohmann::json projection) const;
  async::Task<HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string conversation_id, std::string text, std::vector<nlohmann::json> tool_calls,
      std::vector<nlohmann::json> thinking_blocks) const;

  HostResult<void> noop_operation() const { return {}; }
  // The sections joined into one text; never fails.
  async::Task<HostResult<std::string>> build_system_prompt(ChatRequest request) const;
  async::Task<PromptSnapshot> build_prompt_snapshot(ChatRequest request) const;
  // `attachments`: the turn's attachment values (fileName, filePath, fileType).
  async::Task<HostResult<std::string>> build_attachment_notice(std::string conversation_id, std::string text,
                                                               std::vector<nlohmann::json> attachments) const;
  nlohmann::ordered_json get_tool_defs() const;
  // Read on the blocking pool.
  async::Task<HostResult<std::vector<nlohmann::json>>> load_history(std::string conversation_id) const;
  async::Task<std::string> get_env_info(std::string conversation_id) const;
  std::string build_skills_listing(const std::string& conversation_id) const;
  std::optional<std::string> resolve_skill_id(const std::filesystem::path& folder,
                                              const std::string& conversation_id) const;
  std::filesystem::path workspace_root_path() const;
  std::filesystem::path conversation_folder(const std::string& conversation_id) const;
  async::Task<TurnConfigOverrides> load_turn_config_overrides(ChatRequest request) const;
  async::Task<std::vector<AgentsMdEntry>> load_agents_md(
      std::optional<std::filesystem::path> work_folder) const;
  HostResult<runtime::memory::ProjectMemoryLoad> load_project_memories(
      const std::filesystem::path& project_folder, const std::string& text) const;
  std::string load_shared_memory() const;
  HostResult<void> persist_compact_boundary(const storage::file_store::CompactBoundaryRecord& record) const;
  HostResult<void> persist_compact_messages(const std::string& conversation_id,
                                            const std::vector<nlohmann::json>& values) const;
  HostResult<std::optional<storage::file_store::CompactBoundaryRecord>> load_compact_boundary(
      const std::string& conversation_id) const;

  // The persona, product name and emergency prompt a turn's prompt is rendered from.
  async::Task<PromptInputs> gather_prompt_inputs(std::optional<std::string> persona_id) const;

 private:
  std::shared_ptr<ChatRuntime> state_;
};

}  // namespace tarvo::server::turn_host
