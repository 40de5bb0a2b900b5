#include "platform/memory.h"

// Before the test below: a C library header is what defines __GLIBC__.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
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

namespace {

// The trimmer's state: made once and never destroyed, so that its thread never outlives what it waits on.
struct SoonTrim {
  std::mutex mutex;
  std::condition_variable asked;
  bool pending = false;  // an ask the thread has not yet answered
  bool started = false;
};

constexpr auto kSoonTrimDelay = std::chrono::milliseconds(200);

SoonTrim* soon_trim() {
  static SoonTrim* const trim = new SoonTrim;
  return trim;
}

}  // namespace

void return_free_memory_soon() {
  SoonTrim* const trim = soon_trim();
  std::lock_guard lock(trim->mutex);
  trim->pending = true;
  if (!trim->started) {
    trim->started = true;
    std::thread([trim] {
      std::unique_lock held(trim->mutex);
      for (;;) {
        trim->asked.wait(held, [trim] { return trim->pending; });
        // Asks that come while it waits are answered by the same trim.
        held.unlock();
        std::this_thread::sleep_for(kSoonTrimDelay);
        held.lock();
        trim->pending = false;
        held.unlock();
        return_free_memory();
        held.lock();
      }
    }).detach();
  }
  trim->asked.notify_one();
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
  // A few arenas, about one per I/O thread: with one, every allocation that missed a thread's small cache
  // waited on one lock, and a request that hops threads frees on one thread what another allocated.
  constexpr int kArenas = 4;
  // A fixed trim threshold: a large free that leaves an arena's free top past this gives the top back, in
  // a thread arena as in the main one (malloc_trim reaches only the main arena's top). Left to itself the
  // threshold grows with the largest block ever freed, so after a burst a thread arena's top stayed
  // resident by the megabyte. Fixing it also keeps blocks of this size and more in mappings of their own,
  // which go back whole when freed.
  constexpr int kTrimThreshold = 128 * 1024;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && !(tunables && std::strstr(tunables, "arena_max")))
    (void)::mallopt(M_ARENA_MAX, kArenas);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr && !(tunables && std::strstr(tunables, "trim_threshold")))
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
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
