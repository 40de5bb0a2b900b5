#pragma once
// The operations through which a chat turn reaches everything outside its loop, in the fixed order of the
// dispatch table the turn driver relies on. Operations that never wait answer directly; the model step and
// the model settings are the coroutines of llm_step and model_settings.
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

#include "llm/agent_run_error.h"
#include "server/chat_runtime/conversation_lookups.h"
#include "server/chat_runtime/message_persistence.h"
#include "storage/file_store/compact_boundary.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server {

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

class ChatRuntimeHost {
 public:
  explicit ChatRuntimeHost(std::shared_ptr<ChatRuntime> state) : state_(std::move(state)) {}
  const std::shared_ptr<ChatRuntime>& state() const { return state_; }

  // The signed-in account's store, else the runtime's own.
  std::shared_ptr<storage::file_store::FileStore> current_store() const;

  // What an operation answers where no persistence is wired.
  static HostResult<void> persistence_not_available();

  // 3-9: the messages of a turn (message_persistence.h).
  async::Task<HostResult<std::string>> persist_assistant_message_id(AssistantAnswer answer) const;  // 3
  async::Task<HostResult<std::pair<std::string, nlohmann::json>>> persist_assistant_message(
      AssistantAnswer answer) const;  // 4
  async::Task<HostResult<std::string>> persist_user_message(std::string conversation_id, std::string text,
                                                            std::vector<nlohmann::json> attachments,
                                                            std::optional<ChatReasoningMode> reasoning_mode,
                                                            std::optional<std::string> client_message_id,
                                                            std::optional<nlohmann::json> metadata) const;  // 5
  async::Task<HostResult<std::string>> persist_context_modifier_message(
      std::string conversation_id, std::string text, std::optional<std::string> tool_call_id) const;  // 6
  async::Task<HostResult<void>> persist_tool_result_messages(std::string conversation_id,
                                                             std::vector<nlohmann::json> projections) const;  // 7
  async::Task<HostResult<void>> update_tool_result_message(std::string conversation_id,
                                                           nlohmann::json projection) const;  // 8
  async::Task<HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string conversation_id, std::string text, std::vector<nlohmann::json> tool_calls,
      std::vector<nlohmann::json> thinking_blocks) const;  // 9

  HostResult<void> noop_operation() const { return {}; }                          // 10
  nlohmann::ordered_json get_tool_defs() const;                                 // 14
  std::filesystem::path conversation_folder(const std::string& conversation_id) const;  // 20
  TurnConfigOverrides load_turn_config_overrides(const std::string& conversation_id) const;  // 21
  std::string load_shared_memory() const;                                         // 24
  HostResult<void> persist_compact_boundary(const storage::file_store::CompactBoundaryRecord& record) const;  // 25
  HostResult<void> persist_compact_messages(const std::string& conversation_id,
                                            const std::vector<nlohmann::json>& values) const;  // 26
  HostResult<std::optional<storage::file_store::CompactBoundaryRecord>> load_compact_boundary(
      const std::string& conversation_id) const;  // 27

 private:
  std::shared_ptr<ChatRuntime> state_;
};

}  // namespace tarvo::server
