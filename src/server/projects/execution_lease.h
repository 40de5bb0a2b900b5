#pragma once
// Cloud execution leases: before a device runs an employee or a schedule on its own, it asks the cloud for
// a lease on the resource, renews it every 30 s while the run lasts, and reports the run's end. A resource
// marked local runs without one; a resource the cloud manages may not run without one. A lease whose
// renewals fail (three in a row, or one refusal that means it is gone) raises its lost signal, and the run
// stops. A dropped lease is released in the background; the drop never waits for the network.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/cancel_signal.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/result.h"
#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class AccountHandle;
class CurrentUserStorage;
}
namespace tarvo::server::cloud_sync {
class ConsentStatusSource;
}

namespace tarvo::server::projects {

inline constexpr std::string_view kLeaseAccountChangedText = "账号已切换，已取消旧账号的执行租约请求";
inline constexpr std::string_view kLeaseMissingTokenText = "执行租约缺少 token";
inline constexpr std::string_view kManagedConsentText = "该任务由云端管理，云同步授权未生效，已暂停执行";
inline constexpr std::string_view kManagedCategoryText =
    "该任务由云端管理，当前设备未启用此类别的同步，已暂停执行";
inline constexpr std::uint32_t kLeaseTtlSeconds = 120;

// The heartbeat's timing; tests hand in a manual clock.
struct LeaseTiming {
  async::Duration period = std::chrono::seconds(30);
  async::Duration renewal_limit = std::chrono::seconds(10);
  async::Clock* clock = nullptr;  // none: the system clock
};

class ExecutionLease;
async::Task<Status> complete_execution_lease(std::shared_ptr<ExecutionLease> lease);

// One acquired lease, held by the caller for one run. Dropping it aborts the heartbeat and, unless the
// completion went through, sends the release in a detached task.
class ExecutionLease {
 public:
  ExecutionLease(cloud_storage::CloudStorageSession session, std::string resource_type,
                 std::string resource_id, std::string token, async::CancelSignalReceiver lost);
  ~ExecutionLease();
  ExecutionLease(const ExecutionLease&) = delete;
  ExecutionLease& operator=(const ExecutionLease&) = delete;

  const std::string& resource_type() const { return resource_type_; }
  const std::string& resource_id() const { return resource_id_; }
  const std::string& token() const { return token_; }
  bool lost() const { return lost_.current(); }
  async::CancelSignalReceiver lost_signal() const { return lost_; }
  void attach_heartbeat(async::TaskHandle heartbeat) { heartbeat_ = std::move(heartbeat); }

 private:
  friend async::Task<Status> complete_execution_lease(std::shared_ptr<ExecutionLease> lease);
  void abort_heartbeat();

  cloud_storage::CloudStorageSession session_;
  std::string resource_type_, resource_id_, token_;
  async::TaskHandle heartbeat_;
  async::CancelSignalReceiver lost_;
  bool completion_attempted_ = false;
  bool released_ = false;
};

enum class ExecutionLeaseKind { NotRequired, Acquired, AlreadyCompleted, Held, ScheduledTimeTooFar };

struct ExecutionLeaseOutcome {
  ExecutionLeaseKind kind = ExecutionLeaseKind::NotRequired;
  std::shared_ptr<ExecutionLease> lease;  // Acquired only
};

struct LeaseRequest {
  std::string resource_type;
  std::string resource_id;
  std::optional<std::chrono::system_clock::time_point> scheduled_for;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<storage::CurrentUserStorage> storage;
  std::shared_ptr<cloud_sync::ConsentStatusSource> consent;  // none: the legal-consent service
  LeaseTiming timing;
  // The account whose work asks (a firing's, a dispatch's): its folder and key are used, never the one
  // signed in by now, and the request fails with kLeaseAccountChangedText once it has left. None: the
  // account signed in as the request begins.
  std::shared_ptr<const storage::AccountHandle> account = nullptr;
};

// The sync category a resource type needs selected: its own for a kind whose records run here, else the
// category of the kind marked the default lease.
std::string lease_category(std::string_view resource_type);

async::Task<Result<ExecutionLeaseOutcome>> acquire_execution_lease(LeaseRequest request);
// Nothing is sent for a lease already lost; otherwise the heartbeat stops first, then the completion.
async::Task<Status> complete_execution_lease(std::shared_ptr<ExecutionLease> lease);
// Done when the run must stop: the lease is lost or its heartbeat ended; never without a lease.
async::Task<void> wait_lease_stop_signal(std::shared_ptr<ExecutionLease> lease);

// The renewal loop of one lease (the acquisition starts it): ends by raising the lost signal.
async::Task<void> run_lease_heartbeat(cloud_storage::CloudStorageSession session, std::string resource_type,
                                      std::string resource_id, std::string token,
                                      std::shared_ptr<async::CancelSignalSender> lost, LeaseTiming timing);

}  // namespace tarvo::server::projects
