#pragma once
// Small pieces around the inbound road that several platforms share: the de-duplication set of platform
// message ids and the reconnect backoff of the long-poll and long-connection loops.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"

namespace tarvo::connector::im::shared {

inline constexpr std::size_t kInboundDedupCapacity = 5000;

// The message ids a connector has seen. Never trimmed id by id: at capacity it is emptied whole before
// the next id is recorded.
struct InboundDedup {
  std::size_t capacity = kInboundDedupCapacity;
  async::RwLock lock;
  std::unordered_set<std::string> ids;  // guarded by `lock`
};

// True for a first sighting (and always for an empty id, which touches nothing); false for a duplicate.
async::Task<bool> dedup_check_and_insert(InboundDedup& dedup, std::string message_id);

struct ReconnectBackoff {
  // Quick at first for a blip, then once a minute for a platform that stays away.
  std::vector<std::chrono::seconds> schedule{std::chrono::seconds(5), std::chrono::seconds(15),
                                             std::chrono::seconds(30), std::chrono::seconds(60)};
  std::size_t attempt = 0;
  void reset() { attempt = 0; }
};

// 5 s, 15 s, 30 s, then 60 s each time until reset.
std::chrono::seconds next_reconnect_delay(ReconnectBackoff& backoff);

}  // namespace tarvo::connector::im::shared
