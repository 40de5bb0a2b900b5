#include "server/chat_runtime/chat_runtime_host.h"

#include "logging.h"
#include "server/chat_runtime.h"
#include "server/chat_runtime/compact_records.h"
#include "server/chat_runtime/host_environment.h"
#include "server/chat_runtime/host_state.h"
#include "server/chat_runtime/log_target.h"
#include "server/chat_runtime/turn_config.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server {

namespace {
constexpr std::string_view kTarget = kChatRuntimeLogTarget;
}

std::shared_ptr<storage::file_store::FileStore> ChatRuntimeHost::current_store() const {
  return storage::resolve_file_store(state_->root_store, state_->user_storage);
}

HostResult<void> ChatRuntimeHost::persistence_not_available() {
  return tl::unexpected(llm::AgentRunError::persistence("not available"));
}

nlohmann::ordered_json ChatRuntimeHost::get_tool_defs() const {
  TLOG_DEBUG(kTarget,
             "[tool-desc-trace] entered get_tool_defs (fallback path \u2014 should be overridden by "
             "load_turn_config_overrides)");
  return nlohmann::ordered_json::array();
}

std::filesystem::path ChatRuntimeHost::conversation_folder(const std::string& conversation_id) const {
  return server::conversation_folder(current_store()->root(), conversation_id);
}

TurnConfigOverrides ChatRuntimeHost::load_turn_config_overrides(const std::string& conversation_id) const {
  std::optional<EmployeeTurnOverrides> entry;
  if (state_->employee_overrides) entry = copy_employee_entry(state_->employee_overrides->table, conversation_id);
  TLOG_INFO(kTarget, "[tool-desc-trace] entered load_turn_config_overrides: conv={} employee_overrides_is_some={}",
            conversation_id, entry.has_value());

  TurnConfigOverrides out;
  out.max_iterations = resolve_max_iterations(entry, state_->default_max_iterations);
  out.work_folder = ensure_default_folder(state_->meta_reader.get(), conversation_id);

  bool expert_team = false;
  auto meta = storage::file_store::read_conversation_meta(current_store()->root(), conversation_id);
  if (!meta)
    TLOG_WARN(kTarget, "[expert-team-tools] conv={} source unreadable: {}", conversation_id,
              meta.error().message());
  else
    expert_team = meta->source.kind == storage::file_store::ConversationKind::ExpertTeam;
  out.allowed_tool_names = resolve_allowed_tool_names(entry, expert_team);

  // The visible definitions come from the tool description builders; until they are plugged in the turn
  // offers none of its own.
  std::vector<VisibleToolDef> defs;
  auto json_defs = tool_defs_json(defs, expert_team);
  if (expert_team)
    TLOG_INFO(kTarget, "[expert-team-tools] filtered director tools conv={} before={} after={}", conversation_id,
              defs.size(), json_defs.size());
  TLOG_INFO(kTarget, "[tool-desc-trace] built visible_tool_defs: count={} agent_desc_has_emp_section={}",
            json_defs.size(), false);
  out.tool_defs = std::move(json_defs);
  out.system_prompt_override = state_->system_prompt_override;
  return out;
}

std::string ChatRuntimeHost::load_shared_memory() const { return server::load_shared_memory(current_store()->root()); }

HostResult<void> ChatRuntimeHost::persist_compact_boundary(
    const storage::file_store::CompactBoundaryRecord& record) const {
  if (auto st = server::persist_compact_boundary(*current_store(), record); !st)
    return tl::unexpected(llm::AgentRunError::persistence(st.error().message()));
  return {};
}

HostResult<void> ChatRuntimeHost::persist_compact_messages(const std::string& conversation_id,
                                                           const std::vector<nlohmann::json>& values) const {
  if (auto st = server::persist_compact_messages(*current_store(), conversation_id, values); !st)
    return tl::unexpected(llm::AgentRunError::persistence(st.error().message()));
  return {};
}

HostResult<std::optional<storage::file_store::CompactBoundaryRecord>> ChatRuntimeHost::load_compact_boundary(
    const std::string& conversation_id) const {
  auto r = server::load_compact_boundary(*current_store(), conversation_id);
  if (!r) return tl::unexpected(llm::AgentRunError::persistence(r.error().message()));
  return std::move(*r);
}

}  // namespace tarvo::server
