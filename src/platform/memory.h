#pragma once
// Giving freed memory back to the operating system.

namespace tarvo::platform {

// Returns the allocator's free pages to the system, so that memory freed after a burst (runtimes released
// when idle) leaves the resident size too. Cheap to skip: a no-op where the allocator has no such call.
void return_free_memory();

}  // namespace tarvo::platform
