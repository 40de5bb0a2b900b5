#pragma once
// The managed runtimes' shared status record and the one-operation-at-a-time slot. Every operation that
// installs runtimes (the ensure operation, the remote-access start) claims the slot with
// begin_runtime_operation, reports its steps with emit_runtime_download_progress (kept in the record and sent
// to the browsers as "runtime:download-progress") and releases the slot with clear_runtime_operation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/poison_mutex.h"
#include "runtime/managed_runtimes/errors.h"

namespace tarvo::web_api {

class HostEventSender;

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// What GET /runtime/status shows: the last reported step and what the checks and installs found.
struct RuntimeBootstrapState {
  std::string phase = "idle";
  std::optional<std::string> operation_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint8_t attempt = 0;
  std::uint8_t max_attempts = 3;
  bool resumed = false;
  std::optional<std::string> message;
  std::optional<std::string> installed_version;
  std::optional<std::string> available_version;
  std::optional<std::string> last_checked_at;
  bool core_ready = false;
};

// The record behind its lock, one per server.
struct ManagedRuntimeStatus {
  async::PoisonMutex<RuntimeBootstrapState> state;
};

// The twelve members, every one present (null when absent), keys in byte order.
nlohmann::json runtime_bootstrap_state_json(const RuntimeBootstrapState& state);

using RuntimeOperationFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveRuntimeOperation {
  std::string id;
  RuntimeOperationFlag flag;  // the operation's cancel flag
};

struct RuntimeOperationSlot {
  async::PoisonMutex<std::optional<ActiveRuntimeOperation>> active;
};

// Claims the slot for `id` and gives the operation's new flag (false). A taken slot fails with
// OperationInProgress naming its holder; a poisoned one with the resolver-unavailable error.
tl::expected<RuntimeOperationFlag, runtime::managed_runtimes::RuntimeManagerError> begin_runtime_operation(
    RuntimeOperationSlot& slot, const std::string& id);
// Empties the slot when `id` holds it; otherwise (or when poisoned) nothing happens.
void clear_runtime_operation(RuntimeOperationSlot& slot, const std::string& id);
// The holder's id, if any.
std::optional<std::string> active_runtime_operation_id(RuntimeOperationSlot& slot);

// Releases the slot when the last holder lets go, however the operation ends (a caller that goes away
// included). Shared between the caller and the blocking work that runs the operation, so the slot is
// free only once both are done.
class RuntimeOperationLease {
 public:
  RuntimeOperationLease(std::shared_ptr<RuntimeOperationSlot> slot, std::string id, RuntimeOperationFlag flag)
      : slot_(std::move(slot)), id_(std::move(id)), flag_(std::move(flag)) {}
  RuntimeOperationLease(const RuntimeOperationLease&) = delete;
  RuntimeOperationLease& operator=(const RuntimeOperationLease&) = delete;
  ~RuntimeOperationLease() { release(); }
  void release() {
    if (slot_) clear_runtime_operation(*slot_, id_);
    slot_.reset();
  }
  const std::string& id() const { return id_; }
  const RuntimeOperationFlag& flag() const { return flag_; }

 private:
  std::shared_ptr<RuntimeOperationSlot> slot_;
  std::string id_;
  RuntimeOperationFlag flag_;
};

// Stores the step in the record (skipped when its lock is poisoned) and sends "runtime:download-progress"
// {attempt, downloadedBytes, maxAttempts, message, operationId, phase, resumed, totalBytes}. Never fails; a
// send nobody receives is dropped.
void emit_runtime_download_progress(const HostEventSender& events, ManagedRuntimeStatus& status,
                                    const std::string& operation_id, const std::string& phase,
                                    std::uint64_t downloaded_bytes, std::optional<std::uint64_t> total_bytes,
                                    std::uint8_t attempt, std::uint8_t max_attempts, bool resumed,
                                    std::optional<std::string> message);

}  // namespace tarvo::web_api
