#include "web_api/web_app_host.h"

#include <utility>

#include "runtime/chat/turn_stage_path.h"
#include "storage/current_user_storage.h"

namespace tarvo::web_api {

WebAppHost::WebAppHost(HostEventSender events, std::shared_ptr<storage::CurrentUserStorage> user_storage,
                       std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services)
    : events_(std::move(events)),
      user_storage_(std::move(user_storage)),
      agent_services_(std::move(agent_services)) {}

void WebAppHost::emit(std::string name, nlohmann::json payload) {
  events_.emit(std::move(name), std::move(payload));
}

template <class T>
Result<std::shared_ptr<T>> WebAppHost::member(
    std::shared_ptr<T> runtime::agent::AgentRuntimeServices::*which) const {
  if (!agent_services_) return std::shared_ptr<T>();
  // The record's handle is copied under the read side only; the member is taken after the lock is gone.
  auto services = agent_services_->read();
  if (!services) return fail(services.error());
  if (!*services) return std::shared_ptr<T>();
  return (**services).*which;
}

Result<std::shared_ptr<runtime::agent::TeamRegistry>> WebAppHost::team_registry() const {
  return member(&runtime::agent::AgentRuntimeServices::team_registry);
}
Result<std::shared_ptr<runtime::agent::AgentNameRegistry>> WebAppHost::agent_name_registry() const {
  return member(&runtime::agent::AgentRuntimeServices::agent_names);
}
Result<std::shared_ptr<runtime::agent::TeammateInboxRegistry>> WebAppHost::inbox_registry() const {
  return member(&runtime::agent::AgentRuntimeServices::inbox_registry);
}
Result<std::shared_ptr<runtime::agent::TeammateCancellationRegistry>> WebAppHost::cancellation_registry() const {
  return member(&runtime::agent::AgentRuntimeServices::cancellation_registry);
}
Result<std::shared_ptr<runtime::agent::LeadIdleSupervisor>> WebAppHost::lead_idle_supervisor() const {
  return member(&runtime::agent::AgentRuntimeServices::lead_idle_supervisor);
}

std::optional<std::filesystem::path> WebAppHost::user_root() const {
  if (!user_storage_) return std::nullopt;
  auto paths = user_storage_->require_paths();
  if (!paths) return std::nullopt;  // signed out: the caller goes on without a path
  return paths->user_root;
}

std::optional<std::filesystem::path> WebAppHost::conversation_dir(const std::string& conversation_id) const {
  auto root = user_root();
  if (!root) return std::nullopt;
  return *root / "conversations" / conversation_id;
}

std::optional<std::filesystem::path> WebAppHost::turn_stage_file(const std::string& conversation_id) const {
  auto root = user_root();
  if (!root) return std::nullopt;
  return runtime::chat::turn_stage_path(*root, conversation_id);
}

SyncAppliedEmitter::SyncAppliedEmitter(HostEventSender events, SummaryValue summary_value)
    : events_(std::move(events)), summary_value_(std::move(summary_value)) {}

void SyncAppliedEmitter::operator()(const server::cloud_sync::SyncCycleSummary& summary) const {
  auto value = summary_value_(summary);
  events_.emit(kCloudSyncAppliedEvent, value ? std::move(*value) : nlohmann::json(nullptr));
}

}  // namespace tarvo::web_api
