#pragma once
// The application state's slice of managed runtimes: the manager and resolver, the status the routes
// report, the install lock and operation slot every installer claims, the account's runtime switch and the
// background update checks.
#include <atomic>
#include <memory>
#include <optional>

#include "common/async/async_mutex.h"
#include "common/async/task_handle.h"

namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeManager;
class ManagedRuntimeResolver;
}  // namespace tarvo::runtime::managed_runtimes

namespace tarvo::web_api {

struct WebApiState;
struct ManagedRuntimeStatus;
struct RuntimeOperationSlot;

struct RuntimeSlots {
  RuntimeSlots();  // an empty status and operation slot

  std::shared_ptr<runtime::managed_runtimes::ManagedRuntimeManager> runtime_manager{};
  std::shared_ptr<ManagedRuntimeStatus> runtime_status;
  // One managed-runtime install at a time: the ensure operations queue on the lock, and every installer
  // (the remote-access start too) claims the slot.
  std::shared_ptr<async::AsyncMutex> runtime_install_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<RuntimeOperationSlot> runtime_operation;
  std::shared_ptr<std::atomic<bool>> managed_runtime_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const runtime::managed_runtimes::ManagedRuntimeResolver> runtime_resolver{};
  // The background update checks, from the server's ready moment to its stop.
  std::optional<async::TaskHandle> runtime_update_checks;
};

RuntimeSlots& runtime_slots(WebApiState& state);
const RuntimeSlots& runtime_slots(const WebApiState& state);

}  // namespace tarvo::web_api
