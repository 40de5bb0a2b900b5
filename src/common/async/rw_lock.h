#pragma once
// RwLock: an async reader-writer lock, FIFO-fair: many readers share it, a writer holds it alone, and a
// queued writer keeps later readers from overtaking it (no writer starvation).
//
//   RwLock lock;
//   { auto r = co_await lock.read(); ... }
//   { auto w = co_await lock.write(); ... }
#include <optional>

#include "common/async/semaphore.h"

namespace tarvo::async {

class RwLock {
 public:
  using ReadGuard = Semaphore::Permit;
  using WriteGuard = Semaphore::Permit;
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() : sem_(kMaxReaders) {}
  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read() { return sem_.try_acquire(1); }
  std::optional<WriteGuard> try_write() { return sem_.try_acquire(kMaxReaders); }

 private:
  Semaphore sem_;
};

}  // namespace tarvo::async
