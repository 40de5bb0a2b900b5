/*
 * Reads a descriptor to its end into one string, and fails rather than truncates when the input
 * exceeds the caller's limit.
 */
#include "platform/standard_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/posix/fd_read.h"

namespace tarvo::platform {

namespace posix {

Result<std::string> read_fd_capped(int fd, std::size_t limit) {
  std::string data;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return fail(Error::os(fmt::format("cannot read standard input: {}", std::strerror(code)), code));
    }
    if (n == 0) return data;
    // Checked before appending, so data never outgrows limit: with limit 10 and 8 bytes held,
    // reading 3 more fails, while 2 more are kept.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return fail(fmt::format("standard input is larger than {} bytes", limit));
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace posix

Result<std::string> read_stdin_capped(std::size_t limit) {
  return posix::read_fd_capped(STDIN_FILENO, limit);
}

}  // namespace tarvo::platform
