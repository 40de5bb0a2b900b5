#pragma once
// xvfb-run's "-a" takes the first display without a lock file, and two test programs starting at once can
// both pick it: each one starts its search at a display number of its own instead.
#include <unistd.h>

#include <string>
#include <vector>

namespace tarvo::testing {

inline std::vector<std::string> xvfb_run_args() {
  return {"-a", "-n", std::to_string(100 + ::getpid() % 800)};
}

}  // namespace tarvo::testing
