#include "platform/thread_latency.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo::platform {

namespace {

// The kernel's struct sched_attr (glibc has no wrapper for sched_setattr).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// A little more than what such a thread does per wake (a streamed delta from its chunk to its frames takes
// up to ~0.2 ms): a slice shorter than that ends half-way through and lets the thread be preempted there.
constexpr std::uint64_t kShortSliceNs = 300'000;

}  // namespace

void prefer_short_time_slices() {
#if defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  SchedAttr attr{};
  // The thread's own policy and niceness stay: only the requested slice changes.
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = kShortSliceNs;
  attr.sched_deadline = 0;
  attr.sched_period = 0;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

}  // namespace tarvo::platform
