#pragma once
// Reading a file descriptor to its end with an upper bound on the bytes accepted.
#include <cstddef>
#include <string>

#include "common/result.h"

namespace tarvo::platform::posix {

// Reads `fd` until end of file. Fails when more than `limit` bytes arrive or a read fails.
Result<std::string> read_fd_capped(int fd, std::size_t limit);

}  // namespace tarvo::platform::posix
