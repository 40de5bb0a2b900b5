#pragma once
// Giving freed memory back to the operating system.

namespace tarvo::platform {

// Returns the allocator's free pages to the system, so that memory freed after a burst (runtimes released
// when idle) leaves the resident size too. Cheap to skip: a no-op where the allocator has no such call.
void return_free_memory();

// Keeps the allocator to a few arenas for the whole process. With one arena per thread that ever
// allocated (up to eight per core), what a released runtime leaves live is spread over all of them and
// pins pages in each, so the resident size stays far above what is in use. Call it first thing in main,
// before any thread starts; a limit the user set in the allocator's own environment variables wins.
void limit_allocator_arenas();

}  // namespace tarvo::platform
