#pragma once
// xvfb-run's "-a" takes the first display without a lock file, and two test programs starting at once can
// both pick it: each one starts its search at a display number of its own instead.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvo::testing {

inline std::vector<std::string> xvfb_run_args() {
  return {"-a", "-n", std::to_string(100 + ::getpid() % 800)};
}

// Ends a display session's process tree (xvfb-run or Xvfb, a session bus, the program) the way a user's
// logout would: SIGTERM to its process group first, so that the X server and the bus remove their lock file
// and sockets from /tmp, and SIGKILL to whatever is left after `grace`. Does not reap; call wait() after.
inline bool end_session_tree(platform::Child& child, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (auto ended = child.try_wait(); ended && *ended) return true;
  ::kill(-child.pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // The leader's end alone says little (xvfb-run's shell can go before its X server), so the whole group is
  // waited for: kill(…, 0) fails once no process of it is left.
  while (std::chrono::steady_clock::now() < deadline && ::kill(-child.pid(), 0) == 0) {
    if (auto ended = child.try_wait(); ended && *ended) {
      // Reaped: its group id may be taken by strangers from here on, so nothing more is signalled.
      return true;
    }
    ::usleep(20'000);
  }
  return static_cast<bool>(child.kill_tree());
}

}  // namespace tarvo::testing
