#pragma once
// The state's default ExecutionLeases: real cloud leases (server/projects/execution_lease) behind the
// callers' small interface. The lease objects live in a process-wide table keyed by their token, so the
// plain lease record the callers pass around finds its heartbeat, completion and release again.
#include <memory>

#include "server/projects/execution_lease.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

class CloudExecutionLeases final : public ExecutionLeases {
 public:
  CloudExecutionLeases(std::shared_ptr<auth::AuthManager> auth,
                       std::shared_ptr<storage::CurrentUserStorage> storage,
                       std::shared_ptr<server::cloud_sync::ConsentStatusSource> consent = nullptr,
                       server::projects::LeaseTiming timing = {});

  async::Task<Result<LeaseAnswer>> acquire(std::string resource_type, std::string resource_id,
                                           std::optional<runtime::agenda::UtcTime> scheduled_for,
                                           std::shared_ptr<const storage::AccountHandle> account) override;
  async::Task<void> release(ExecutionLease lease) override;
  async::Task<Status> complete(ExecutionLease lease) override;
  async::Task<void> wait_stop(ExecutionLease lease) override;

 private:
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<storage::CurrentUserStorage> storage_;
  std::shared_ptr<server::cloud_sync::ConsentStatusSource> consent_;
  server::projects::LeaseTiming timing_;
};

}  // namespace tarvo::web_api
