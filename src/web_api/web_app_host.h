#pragma once
// The web API server's AppHost: events go out on the browser event broadcast, the service handles come
// from the agent services slot shared with the server state, and the two file locations from the active
// user's root. SyncAppliedEmitter announces an applied cloud sync cycle the same way.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/session/app_host.h"
#include "server/cloud_sync/sync_cycle_summary.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

class WebAppHost final : public runtime::session::AppHost {
 public:
  WebAppHost(HostEventSender events, std::shared_ptr<storage::CurrentUserStorage> user_storage,
             std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services);

  // Dropped without a word when no browser socket is subscribed; nothing is kept for later sockets.
  void emit(std::string name, nlohmann::json payload) override;
  Result<std::shared_ptr<runtime::agent::TeamRegistry>> team_registry() const override;
  Result<std::shared_ptr<runtime::agent::AgentNameRegistry>> agent_name_registry() const override;
  Result<std::shared_ptr<runtime::agent::TeammateInboxRegistry>> inbox_registry() const override;
  Result<std::shared_ptr<runtime::agent::TeammateCancellationRegistry>> cancellation_registry() const override;
  Result<std::shared_ptr<runtime::agent::LeadIdleSupervisor>> lead_idle_supervisor() const override;
  // <user root>/conversations/<id>; none while nobody is signed in.
  std::optional<std::filesystem::path> conversation_dir(const std::string& conversation_id) const override;
  // <user root>/turn_stages/<id>.json; none while nobody is signed in.
  std::optional<std::filesystem::path> turn_stage_file(const std::string& conversation_id) const override;

 private:
  template <class T>
  Result<std::shared_ptr<T>> member(std::shared_ptr<T> runtime::agent::AgentRuntimeServices::*which) const;
  std::optional<std::filesystem::path> user_root() const;

  HostEventSender events_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services_;
};

// "cloud-sync:applied" with the summary's JSON, or null when the summary cannot be written as JSON; dropped
// when no browser listens. Callable from any thread, any number of times.
class SyncAppliedEmitter {
 public:
  using SummaryValue = std::function<Result<nlohmann::json>(const server::cloud_sync::SyncCycleSummary&)>;
  explicit SyncAppliedEmitter(HostEventSender events,
                              SummaryValue summary_value = server::cloud_sync::sync_summary_value);
  void operator()(const server::cloud_sync::SyncCycleSummary& summary) const;

 private:
  HostEventSender events_;
  SummaryValue summary_value_;
};

inline constexpr const char* kCloudSyncAppliedEvent = "cloud-sync:applied";

}  // namespace tarvo::web_api
