/*
 * Fills buffers from the kernel's getrandom; any failure but an interrupted call ends the process,
 * so no caller receives a partly filled buffer.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the next call continues after them.
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace tarvo::platform
