#include "web_api/managed_runtimes/runtime_operation.h"

#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

namespace deps = runtime::managed_runtimes;

namespace {

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json runtime_bootstrap_state_json(const RuntimeBootstrapState& s) {
  nlohmann::json out = nlohmann::json::object();
  out["phase"] = s.phase;
  out["operationId"] = optional_json(s.operation_id);
  out["downloadedBytes"] = s.downloaded_bytes;
  out["totalBytes"] = optional_json(s.total_bytes);
  out["attempt"] = s.attempt;
  out["maxAttempts"] = s.max_attempts;
  out["resumed"] = s.resumed;
  out["message"] = optional_json(s.message);
  out["installedVersion"] = optional_json(s.installed_version);
  out["availableVersion"] = optional_json(s.available_version);
  out["lastCheckedAt"] = optional_json(s.last_checked_at);
  out["coreReady"] = s.core_ready;
  return out;
}

tl::expected<RuntimeOperationFlag, deps::RuntimeManagerError> begin_runtime_operation(RuntimeOperationSlot& slot,
                                                                                     const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto guard = slot.active.lock();
  if (!guard)
    return tl::unexpected(deps::RuntimeManagerError(
        deps::RuntimeDependencyError{deps::RuntimeDependencyError::Kind::ResolverUnavailable, {}, kPoisonedLockText}));
  if (**guard) return tl::unexpected(deps::RuntimeManagerError::operation_in_progress((**guard)->id));
  **guard = ActiveRuntimeOperation{id, flag};
  return flag;
}

void clear_runtime_operation(RuntimeOperationSlot& slot, const std::string& id) {
  auto guard = slot.active.lock();
  if (!guard) return;
  if (**guard && (**guard)->id == id) (*guard)->reset();
}

std::optional<std::string> active_runtime_operation_id(RuntimeOperationSlot& slot) {
  auto guard = slot.active.lock();
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->id;
}

void emit_runtime_download_progress(const HostEventSender& events, ManagedRuntimeStatus& status,
                                    const std::string& operation_id, const std::string& phase,
                                    std::uint64_t downloaded_bytes, std::optional<std::uint64_t> total_bytes,
                                    std::uint8_t attempt, std::uint8_t max_attempts, bool resumed,
                                    std::optional<std::string> message) {
  if (auto guard = status.state.lock()) {
    RuntimeBootstrapState& s = **guard;
    s.phase = phase;
    s.operation_id = operation_id;
    s.downloaded_bytes = downloaded_bytes;
    s.total_bytes = total_bytes;
    s.attempt = attempt;
    s.max_attempts = max_attempts;
    s.resumed = resumed;
    s.message = message;
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["attempt"] = attempt;
  payload["downloadedBytes"] = downloaded_bytes;
  payload["maxAttempts"] = max_attempts;
  payload["message"] = optional_json(message);
  payload["operationId"] = operation_id;
  payload["phase"] = phase;
  payload["resumed"] = resumed;
  payload["totalBytes"] = optional_json(total_bytes);
  events.emit("runtime:download-progress", std::move(payload));
}

}  // namespace tarvo::web_api
