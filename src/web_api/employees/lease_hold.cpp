#include "web_api/employees/lease_hold.h"

#include <utility>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::web_api {

LeaseHold::~LeaseHold() {
  if (!lease_ || !leases_) return;
  auto leases = leases_;
  auto lease = std::move(*lease_);
  lease_.reset();
  auto hand_back = [leases, lease]() mutable -> async::Task<void> { co_await leases->release(std::move(lease)); };
  auto& runtime = async::Runtime::on_io_thread() ? async::Runtime::current() : async::Runtime::global();
  async::spawn(runtime.executor(), std::move(hand_back));
}

async::Task<void> LeaseHold::release() {
  if (!lease_ || !leases_) co_return;
  auto lease = std::move(*lease_);
  lease_.reset();
  co_await leases_->release(std::move(lease));
}

}  // namespace tarvo::web_api
