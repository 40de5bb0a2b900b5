// The soft limit on open descriptors is raised to the hard one (within the kernel's ceiling), in a child
// process so that the test program's own limits stay as they were.
#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tarvo::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    unsigned long long ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    const rlim_t expected = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > ceiling ? ceiling : limit.rlim_max;
    // The default soft limit, or half the hard one where that is lower.
    limit.rlim_cur = expected > 2048 ? 1024 : expected / 2;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    raise_descriptor_limit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(limit.rlim_cur == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the soft limit stayed below the hard one; 2: it could not be lowered";
}

}  // namespace
}  // namespace tarvo::platform
