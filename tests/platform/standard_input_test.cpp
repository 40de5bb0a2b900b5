/*
 * Checks that a capped read returns the whole input or an error, never a shortened text. A helper
 * thread feeds a pipe while the calling thread reads it, either directly by descriptor or through
 * a temporarily replaced standard input.
 */
#include "platform/standard_input.h"

#include <unistd.h>

#include <csignal>

#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/fd_read.h"
#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using Platform = tarvo::testing::FreshHomeTest;

// Feeds `data` into a pipe from another thread (it may exceed the pipe's buffer) and reads it back.
Result<std::string> read_through_pipe(const std::string& data, std::size_t limit, bool as_stdin = false) {
  // With the signal ignored, a write to the closed pipe returns an error, which ends the writer's
  // loop instead of the test program.
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe failed");
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;  // the reader stopped early
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  Result<std::string> got;
  if (as_stdin) {
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    got = read_stdin_capped(limit);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  } else {
    got = posix::read_fd_capped(fds[0], limit);
  }
  ::close(fds[0]);
  // Joining comes after the read end is closed: a writer blocked on a full pipe, as with 3 MiB
  // against a 1 MiB limit, would otherwise never wake up.
  writer.join();
  return got;
}

TEST_F(Platform, CappedReadsRefuseMoreThanTheLimit) {
  const std::size_t mib = 1 << 20;
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive: exactly 1 MiB passes and one byte more fails.
  const Case cases[] = {
      {0, mib, true},        {17, mib, true},       {mib, mib, true},
      {mib + 1, mib, false}, {3 * mib, mib, false}, {1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of at most " + std::to_string(c.limit));
    std::string data(c.size, 'x');
    // Scattered letters, such as 'r' at offset 4099 (4099 % 26 is 17), let the comparison catch
    // blocks that were swapped or repeated.
    for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
    auto got = read_through_pipe(data, c.limit);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, data);
    } else {
      EXPECT_EQ(got.error().message(), "standard input is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST_F(Platform, StandardInputIsReadToItsEnd) {
  auto got = read_through_pipe("{\"inputPath\":\"a\"}\n", 1 << 20, /*as_stdin=*/true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"inputPath\":\"a\"}\n");
}

}  // namespace
}  // namespace tarvo::platform
