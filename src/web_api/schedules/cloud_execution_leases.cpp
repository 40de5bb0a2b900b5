#include "web_api/schedules/cloud_execution_leases.h"

#include <map>
#include <mutex>

#include "common/async/task.h"

namespace tarvo::web_api {

namespace projects = server::projects;

namespace {

// Held leases by token; a lease leaves the table when its holder releases it, and dropping it there sends
// the cloud release unless the completion went through.
struct HeldLeases {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<projects::ExecutionLease>> leases;
};

HeldLeases& held_leases() {
  static HeldLeases table;
  return table;
}

std::shared_ptr<projects::ExecutionLease> find_lease(const ExecutionLease& lease) {
  auto& table = held_leases();
  std::lock_guard lock(table.mutex);
  auto it = table.leases.find(lease.token);
  return it == table.leases.end() ? nullptr : it->second;
}

}  // namespace

CloudExecutionLeases::CloudExecutionLeases(std::shared_ptr<auth::AuthManager> auth,
                                           std::shared_ptr<storage::CurrentUserStorage> storage,
                                           std::shared_ptr<server::cloud_sync::ConsentStatusSource> consent,
                                           projects::LeaseTiming timing)
    : auth_(std::move(auth)), storage_(std::move(storage)), consent_(std::move(consent)), timing_(timing) {}

async::Task<Result<LeaseAnswer>> CloudExecutionLeases::acquire(
    std::string resource_type, std::string resource_id,
    std::optional<runtime::agenda::UtcTime> scheduled_for, std::shared_ptr<const storage::AccountHandle> account) {
  // A state without an account (built by hand) has nothing to lease against.
  if (!storage_ || !auth_) co_return LeaseAnswer{};
  projects::LeaseRequest request{resource_type, resource_id, scheduled_for, auth_,
                                 storage_,      consent_,    timing_,       std::move(account)};
  auto outcome = co_await projects::acquire_execution_lease(std::move(request));
  if (!outcome) co_return fail(outcome.error());
  switch (outcome->kind) {
    case projects::ExecutionLeaseKind::NotRequired:
      co_return LeaseAnswer{LeaseAcquisition::NotRequired, std::nullopt};
    case projects::ExecutionLeaseKind::AlreadyCompleted:
      co_return LeaseAnswer{LeaseAcquisition::AlreadyCompleted, std::nullopt};
    case projects::ExecutionLeaseKind::Held:
      co_return LeaseAnswer{LeaseAcquisition::Held, std::nullopt};
    case projects::ExecutionLeaseKind::ScheduledTimeTooFar:
      co_return LeaseAnswer{LeaseAcquisition::ScheduledTimeTooFar, std::nullopt};
    case projects::ExecutionLeaseKind::Acquired:
      break;
  }
  ExecutionLease held{resource_type, resource_id, outcome->lease->token()};
  {
    auto& table = held_leases();
    std::lock_guard lock(table.mutex);
    table.leases.insert_or_assign(held.token, std::move(outcome->lease));
  }
  co_return LeaseAnswer{LeaseAcquisition::Acquired, std::move(held)};
}

async::Task<void> CloudExecutionLeases::release(ExecutionLease lease) {
  std::shared_ptr<projects::ExecutionLease> dropped;
  {
    auto& table = held_leases();
    std::lock_guard lock(table.mutex);
    auto it = table.leases.find(lease.token);
    if (it == table.leases.end()) co_return;
    dropped = std::move(it->second);
    table.leases.erase(it);
  }
  dropped.reset();  // outside the table's lock: the drop starts the background release
  co_return;
}

async::Task<Status> CloudExecutionLeases::complete(ExecutionLease lease) {
  auto held = find_lease(lease);
  if (!held) co_return Status{};
  co_return co_await projects::complete_execution_lease(std::move(held));
}

async::Task<void> CloudExecutionLeases::wait_stop(ExecutionLease lease) {
  auto held = find_lease(lease);
  // A lease no longer held has stopped already.
  if (!held) co_return;
  co_await projects::wait_lease_stop_signal(std::move(held));
}

}  // namespace tarvo::web_api
