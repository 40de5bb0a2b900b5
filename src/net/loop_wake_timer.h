#pragma once
// A wake of the transfer thread at a moment finer than the millisecond its poll counts in: a timer
// descriptor handed to curl's poll beside the transfers' sockets, so that a batching receive's wait for a
// sender that stopped ends on time rather than on the next whole millisecond after it.
#include <curl/curl.h>

#include <chrono>
#include <optional>

namespace tarvo::net::detail {

class LoopWakeTimer {
 public:
  LoopWakeTimer();
  ~LoopWakeTimer();
  LoopWakeTimer(const LoopWakeTimer&) = delete;
  LoopWakeTimer& operator=(const LoopWakeTimer&) = delete;

  // Sets the wake to `due` (none: no wake) and fills `wait` with the descriptor for curl's poll; false when
  // there is nothing for it to watch (no wake, or no timer could be made), and the poll's own timeout alone
  // ends the wait.
  bool arm(std::optional<std::chrono::steady_clock::time_point> due, curl_waitfd& wait);
  // Takes the expiry after the poll returned, so that the descriptor is quiet until armed again.
  void clear();

 private:
  int fd_ = -1;
  bool armed_ = false;
};

}  // namespace tarvo::net::detail
