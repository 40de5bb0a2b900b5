#pragma once
// Giving freed memory back to the operating system.

namespace tarvo::platform {

// Returns the allocator's free pages to the system, so that memory freed after a burst (runtimes released
// when idle) leaves the resident size too. Cheap to skip: a no-op where the allocator has no such call.
void return_free_memory();
// The same, a moment from now on a thread of its own, once for any number of asks meanwhile: for the end
// of a large answer, whose holders let go of its parts one after another (and several answers at once),
// so that the memory they freed leaves the resident size without a trim on the caller's thread.
void return_free_memory_soon();

// Keeps the allocator to a few arenas that hand their free tops back. With one arena per thread that
// ever allocated (up to eight per core) and a trim threshold that grows with the largest block freed, what
// a released runtime leaves live is spread over all of them and pins pages in each, so the resident size
// stays far above what is in use. Call it first thing in main, before any thread starts; a limit the user
// set in the allocator's own environment variables wins.
void limit_allocator_arenas();

// Hands the pages of the program and its libraries that only the start needed back to the system, as a
// working-set trim does: read-only file pages stay in the system's file cache, so whatever the idle
// program still runs comes back at the cost of a minor fault. Only mappings that are read-only and hold
// no private copy are let go, so nothing is lost. Call it once the start has settled; a no-op elsewhere.
void trim_working_set();

}  // namespace tarvo::platform
