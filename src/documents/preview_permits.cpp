#include "documents/preview_permits.h"

#include "common/async/task.h"

namespace tarvo::documents {

namespace {
// Enough permits for every waiter there can be, so that closing wakes them all.
constexpr std::size_t kWakeAll = std::size_t{1} << 40;
}  // namespace

void PreviewPermitPool::close() {
  if (!closed_.exchange(true)) semaphore_.release(kWakeAll);
}

async::Task<Result<async::Semaphore::Permit>> acquire_preview_permit(std::shared_ptr<PreviewPermitPool> pool,
                                                                     std::string unavailable_message) {
  if (!pool || pool->closed()) co_return fail(unavailable_message);
  auto permit = co_await pool->semaphore().acquire();
  if (pool->closed()) co_return fail(unavailable_message);
  co_return std::move(permit);
}

}  // namespace tarvo::documents
