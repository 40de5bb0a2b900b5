#pragma once
// Semaphore: an async counting semaphore with FIFO fairness: a waiter is served before any later
// acquire(), even one asking for fewer permits. Permits come back when the Permit guard is dropped.
//
//   Semaphore slots(4);
//   auto permit = co_await slots.acquire();   // held until `permit` goes out of scope
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/task_fwd.h"

namespace tarvo::async {

namespace detail {
class Waiter;
}

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(o.sem_), count_(o.count_) { o.sem_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    std::size_t count() const { return sem_ ? count_ : 0; }
    // Returns the permits now rather than at destruction.
    void release();

   private:
    friend class Semaphore;
    Permit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
    Semaphore* sem_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits (FIFO) until `n` permits are free and takes them. Throws operation_aborted when aborted.
  Task<Permit> acquire(std::size_t n = 1);
  // Takes `n` permits when free and nobody is queued before us.
  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Adds permits (also used by Permit).
  void release(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Queued {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t n;
  };
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t permits_;
  std::deque<Queued> queue_;
};

}  // namespace tarvo::async
