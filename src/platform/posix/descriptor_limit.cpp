#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdio>

namespace tarvo::platform {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  // An unlimited hard limit still stops at the kernel's per-process ceiling, past which setrlimit fails.
  if (std::FILE* ceiling = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long nr_open = 0;
    if (std::fscanf(ceiling, "%llu", &nr_open) == 1 && nr_open > 0 && (target == RLIM_INFINITY || target > nr_open))
      target = static_cast<rlim_t>(nr_open);
    std::fclose(ceiling);
  }
  if (target == RLIM_INFINITY || target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarvo::platform
