#pragma once
// PoisonMutex<T>: a blocking mutex around a value that remembers a failed holder. When a guard's scope is
// left by an exception (or the holder calls poison()), the mutex is poisoned and every later lock() fails
// with the caller's text, so an operation can answer "pending mutex poisoned" instead of working on
// half-updated state. lock_recover() takes it anyway for callers that repair and go on.
// Blocking: never hold it across co_await.
//
//   PoisonMutex<Registry> registry;
//   auto g = registry.lock("pending mutex poisoned");
//   if (!g) return fail(g.error());
//   (*g)->insert(...);
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace tarvo::async {

inline constexpr const char* kMutexPoisonedText = "mutex poisoned";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the state as broken: later lock() calls fail.
    void poison() { owner_->poisoned_ = true; }
    // Clears a poisoning after the holder repaired the state.
    void clear_poison() { owner_->poisoned_ = false; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Fails with `poisoned_text` when a holder failed.
  Result<Guard> lock(const std::string& poisoned_text = kMutexPoisonedText) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_text);
    return Guard(this, std::move(lock));
  }

  struct Recovered {
    Guard guard;
    bool was_poisoned;
  };
  // Takes the lock even when poisoned (the poisoning stays until a guard clears it).
  Recovered lock_recover() {
    std::unique_lock lock(mutex_);
    bool was = poisoned_;
    return Recovered{Guard(this, std::move(lock)), was};
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  // Poisons without holding a guard (a failure noticed elsewhere).
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tarvo::async
