/*
 * Holds one process-wide list of events under a mutex, to be appended to and copied out; sending
 * them is left to the callers.
 */
#include "web_api/http/kept_notices.h"

#include <mutex>
#include <utility>

namespace tarvo::web_api {

namespace {

struct KeptNotices {
  std::mutex mutex;
  std::vector<HostEvent> events;
};

KeptNotices& kept() {
  static KeptNotices notices;
  return notices;
}

}  // namespace

void keep_notice_for_new_sockets(HostEvent event) {
  std::lock_guard lock(kept().mutex);
  kept().events.push_back(std::move(event));
}

std::vector<HostEvent> notices_for_new_sockets() {
  std::lock_guard lock(kept().mutex);
  // Copied while the lock is held, so the caller can send at leisure without blocking additions.
  return kept().events;
}

}  // namespace tarvo::web_api
