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
  // Quick at first for a blip, then every few seconds while the platform stays away: a platform that comes
  // back is reached within seconds, not at the end of a minute's wait, and one try every five seconds is
  // no load on it.
  std::vector<std::chrono::seconds> schedule{std::chrono::seconds(1), std::chrono::seconds(2),
                                             std::chrono::seconds(4), std::chrono::seconds(5)};
  std::size_t attempt = 0;
  void reset() { attempt = 0; }
};

// 1 s, 2 s, 4 s, then 5 s each time until reset.
std::chrono::seconds next_reconnect_delay(ReconnectBackoff& backoff);

}  // namespace tarvo::connector::im::shared
