#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#endif

#if defined(__linux__)
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <vector>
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
  // One: the main arena, whose free top malloc_trim hands back. A thread arena's top goes back only when a
  // free crosses the trim threshold, which grows with the largest block ever freed, so after a burst it
  // kept megabytes resident for good. All threads shared two arenas before, so one adds little waiting;
  // each thread's cache still serves most small allocations without the arena's lock.
  constexpr int kArenas = 1;
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
  (void)::mallopt(M_ARENA_MAX, kArenas);
#endif
}

void trim_working_set() {
#if defined(__linux__)
  // /proc/self/smaps: each mapping's head line, then its counters; "Anonymous" counts the private copies a
  // write made, which a release would lose.
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return;
  struct Range {
    std::uintptr_t from;
    std::uintptr_t to;
  };
  std::vector<Range> released;
  char line[4096];
  bool candidate = false;
  Range current{};
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    char device[16] = {};
    unsigned long long inode = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %15s %llu", &from, &to, perms, &offset, device,
                    &inode) == 6) {
      // A file's pages that can be neither written nor shared back: program text and read-only data.
      candidate = inode != 0 && perms[1] == '-' && perms[3] == 'p';
      current = {from, to};
      continue;
    }
    unsigned long kb = 0;
    if (candidate && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) {
      if (kb == 0) released.push_back(current);
      candidate = false;
    }
  }
  std::fclose(smaps);
  // A range that cannot be released (locked, or gone meanwhile) keeps its pages.
  for (const Range& r : released) (void)::madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_DONTNEED);
#endif
}

}  // namespace tarvo::platform
