#pragma once
// What code outside the web API server reaches of the host: emitting a named UI event to the browsers,
// handles to the current account's agent services, and two per-conversation files. The web API server
// provides the one implementation (web_api/web_app_host.h).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/agent/agent_runtime_services.h"

namespace tarvo::runtime::session {

class AppHost {
 public:
  virtual ~AppHost() = default;
  // Sends the event to every browser listening now; never fails and never waits.
  virtual void emit(std::string name, nlohmann::json payload) = 0;
  // Members three to seven of the current agent runtime services, each a new shared handle; they fail
  // only on a poisoned services slot ("agent runtime services lock poisoned").
  virtual Result<std::shared_ptr<agent::TeamRegistry>> team_registry() const = 0;
  virtual Result<std::shared_ptr<agent::AgentNameRegistry>> agent_name_registry() const = 0;
  virtual Result<std::shared_ptr<agent::TeammateInboxRegistry>> inbox_registry() const = 0;
  virtual Result<std::shared_ptr<agent::TeammateCancellationRegistry>> cancellation_registry() const = 0;
  virtual Result<std::shared_ptr<agent::LeadIdleSupervisor>> lead_idle_supervisor() const = 0;
  // The conversation's folder and its turn-stage file in the signed-in user's root; none while signed out.
  virtual std::optional<std::filesystem::path> conversation_dir(const std::string& conversation_id) const = 0;
  virtual std::optional<std::filesystem::path> turn_stage_file(const std::string& conversation_id) const = 0;
};

}  // namespace tarvo::runtime::session
