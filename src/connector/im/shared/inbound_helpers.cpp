#include "connector/im/shared/inbound_helpers.h"

#include <algorithm>

#include "common/async/task.h"

namespace tarvo::connector::im::shared {

async::Task<bool> dedup_check_and_insert(InboundDedup& dedup, std::string message_id) {
  if (message_id.empty()) co_return true;
  auto guard = co_await dedup.lock.write();
  if (dedup.ids.size() >= dedup.capacity) dedup.ids.clear();
  co_return dedup.ids.insert(std::move(message_id)).second;
}

std::chrono::seconds next_reconnect_delay(ReconnectBackoff& backoff) {
  const std::size_t last = backoff.schedule.size() - 1;
  const std::size_t i = std::min(backoff.attempt, last);
  if (backoff.attempt < last) ++backoff.attempt;
  return backoff.schedule[i];
}

}  // namespace tarvo::connector::im::shared
