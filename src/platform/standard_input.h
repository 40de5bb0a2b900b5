#pragma once
// Bounded reads of the process's standard input, for helper modes that take one request there.
#include <cstddef>
#include <string>

#include "common/result.h"

namespace tarvo::platform {

// Reads standard input to its end. More than `limit` bytes is refused (nothing partial is returned),
// so a runaway producer cannot make the process hold unbounded input.
Result<std::string> read_stdin_capped(std::size_t limit);

}  // namespace tarvo::platform
