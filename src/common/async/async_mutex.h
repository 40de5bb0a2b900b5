#pragma once
// AsyncMutex: a mutex for coroutines. lock() suspends instead of blocking a thread and is FIFO-fair;
// unlocking hands the lock straight to the longest waiter. Never hold a std::mutex across co_await; hold
// this instead.
//
//   AsyncMutex m;
//   { auto guard = co_await m.lock(); ... }      // unlocked when guard is dropped
//   if (auto g = m.try_lock()) { ... }
#include <optional>

#include "common/async/semaphore.h"

namespace tarvo::async {

class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  AsyncMutex() : sem_(1) {}
  Task<Guard> lock();
  // Fails when locked, or when others are queued for it.
  std::optional<Guard> try_lock() { return sem_.try_acquire(1); }
  bool is_locked() const { return sem_.available() == 0; }
  // Coroutines queued in lock().
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  Semaphore sem_;
};

}  // namespace tarvo::async
