/*
 * Hands out permits in arrival order under one mutex. acquire() takes them at once or queues a
 * waiter; release() adds permits and lets grant_locked() serve the queue, which deducts them
 * before the waiter resumes.
 */
#include "common/async/semaphore.h"

#include "common/async/task.h"
#include "common/async/waiter.h"

namespace tarvo::async {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permits held so far go back before the new ones are adopted.
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (sem_) {
    auto* s = sem_;
    // Cleared first, so a repeated release or the destructor returns nothing twice.
    sem_ = nullptr;
    s->release(count_);
  }
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}
Semaphore::~Semaphore() = default;

Task<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  auto waiter = detail::make_waiter();
  {
    std::lock_guard lock(mutex_);
    // A non-empty queue forces waiting even when enough permits are free, which keeps later
    // callers from overtaking.
    if (queue_.empty() && permits_ >= n) {
      permits_ -= n;
      co_return Permit(this, n);
    }
    queue_.push_back({waiter, n});
  }
  if (co_await waiter->wait()) {
    std::lock_guard lock(mutex_);
    std::erase_if(queue_, [&](const Queued& q) { return q.waiter == waiter; });
    // We may have been the head that held back smaller requests behind us.
    grant_locked();
    throw_aborted();
  }
  // The granter took our permits for us.
  co_return Permit(this, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || permits_ < n) return std::nullopt;
  permits_ -= n;
  return Permit(this, n);
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  permits_ += n;
  grant_locked();
}

void Semaphore::grant_locked() {
  // Stops at the first request that does not fit: with 3 permits free and requests for 4 and 1
  // queued, neither is granted.
  while (!queue_.empty() && queue_.front().n <= permits_) {
    auto q = std::move(queue_.front());
    queue_.pop_front();
    // A waiter that refuses the wake is dropped without charge, leaving its permits for the next.
    if (q.waiter->wake()) permits_ -= q.n;
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tarvo::async
