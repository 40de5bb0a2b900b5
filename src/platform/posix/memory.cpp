#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#endif

namespace tarvo::platform {

void return_free_memory() {
#if defined(__GLIBC__)
  // The allocator keeps freed pages of every arena mapped; trimming hands them back.
  (void)::malloc_trim(0);
#endif
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
  // Two: the main arena and one that the threads share; each thread's cache still serves most small
  // allocations without the arena's lock.
  constexpr int kArenas = 2;
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
  (void)::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace tarvo::platform
