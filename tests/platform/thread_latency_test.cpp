#include "platform/thread_latency.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using Platform = tarvo::testing::FreshHomeTest;

// The hint changes a thread's requested slice only: its policy and niceness stay what they were, so a
// background thread made nicer (or a batch thread) is not lifted by it.
TEST_F(Platform, AShortSliceKeepsTheThreadsPolicyAndNiceness) {
  struct Case {
    int policy;
    int nice;
  };
  const Case cases[] = {{SCHED_OTHER, 0}, {SCHED_OTHER, 4}, {SCHED_BATCH, 2}};
  for (const auto& c : cases) {
    int policy = -1, nice = -100;
    std::thread([&] {
      sched_param none{};
      ASSERT_EQ(sched_setscheduler(0, c.policy, &none), 0);
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), c.nice), 0);
      prefer_short_time_slices();
      policy = sched_getscheduler(0);
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }).join();
    EXPECT_EQ(policy, c.policy) << c.policy << "/" << c.nice;
    EXPECT_EQ(nice, c.nice) << c.policy << "/" << c.nice;
  }
}

}  // namespace
}  // namespace tarvo::platform
