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

  // Slots 3-9 belong to the message persistence; until it is wired they answer this.
  static HostResult<void> persistence_not_available();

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
