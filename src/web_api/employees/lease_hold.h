#pragma once
// A held execution lease that is handed back however its holder ends: released on purpose, or dropped with
// an abandoned dispatch or a run task that the runtime stopped (then released in a task of its own).
#include <memory>
#include <optional>

#include "common/async/task_fwd.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api {

class LeaseHold {
 public:
  LeaseHold() = default;
  LeaseHold(std::shared_ptr<ExecutionLeases> leases, std::optional<ExecutionLease> lease)
      : leases_(std::move(leases)), lease_(std::move(lease)) {}
  LeaseHold(LeaseHold&& other) noexcept : leases_(std::move(other.leases_)), lease_(std::move(other.lease_)) {
    other.lease_.reset();
  }
  LeaseHold& operator=(LeaseHold&&) = delete;
  LeaseHold(const LeaseHold&) = delete;
  ~LeaseHold();

  bool held() const { return lease_.has_value(); }
  const std::optional<ExecutionLease>& lease() const { return lease_; }
  const std::shared_ptr<ExecutionLeases>& leases() const { return leases_; }
  // Gives the lease back now (nothing when none is held).
  async::Task<void> release();

 private:
  std::shared_ptr<ExecutionLeases> leases_;
  std::optional<ExecutionLease> lease_;
};

}  // namespace tarvo::web_api
