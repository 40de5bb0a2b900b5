#pragma once
// What ends a search before it is done: the caller's stop (its run was cancelled), the call's time bound,
// or a pattern that took the exact engine past its limits (on one line, or over the call's lines together).
// Once halted, every engine call of the search answers "no match", so the walk and its loops unwind at once
// and the call reports why; no answer is ever made of a half-searched tree or of a wider reading of the
// pattern.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace tarvo::runtime::tools::file {

enum class GrepHalt : std::uint8_t { None, Stopped, TimeLimit, EngineLimit };

class GrepWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `stopped` is asked at each poll (null: nothing stops the search from outside); a zero budget sets no
  // time bound.
  void arm(std::function<bool()> stopped, Clock::duration budget) {
    stopped_ = std::move(stopped);
    deadline_ = budget.count() > 0 ? Clock::now() + budget : Clock::time_point::max();
    exact_budget_ = budget.count() > 0 ? budget / kExactShare : Clock::duration::max();
    exact_spent_ = Clock::duration::zero();
    exact_cpu_ = false;
  }

  // When one exact-engine call began, on the clock the budget is counted on then.
  struct ExactStart {
    bool cpu = false;
    Clock::duration at{};
  };
  ExactStart start_exact() const {
    return exact_cpu_ ? ExactStart{true, thread_cpu_now()}
                      : ExactStart{false, Clock::now().time_since_epoch()};
  }

  // Counts the time the exact engine took on one line. Its lines share one budget over the whole call, a
  // fraction of the time bound: a pattern that costs it dearly on line after line of file after file is
  // hopeless, and the call says so early rather than at the time bound. The steady clock is cheap but
  // counts the time a busy machine kept the thread waiting too; once a quarter of the budget is spent,
  // the rest is counted on the thread's own CPU clock, so the same work halts the same way at any load.
  void spend_exact(const ExactStart& start) {
    exact_spent_ += (start.cpu ? thread_cpu_now() : Clock::now().time_since_epoch()) - start.at;
    if (!exact_cpu_ && exact_spent_ > exact_budget_ / kExactShare) exact_cpu_ = true;
    if (exact_spent_ > exact_budget_) halt(GrepHalt::EngineLimit);
  }

  // Asks the stop and the clock; true when the search must end. Cheap enough for every file and every
  // exact-engine call (an atomic read, a call and a clock read).
  bool poll() {
    if (halted()) return true;
    if (stopped_ && stopped_()) {
      halt(GrepHalt::Stopped);
    } else if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
      halt(GrepHalt::TimeLimit);
    }
    return halted();
  }
  bool halted() const { return halt_.load(std::memory_order_relaxed) != GrepHalt::None; }
  // The first reason stands.
  void halt(GrepHalt why) {
    GrepHalt none = GrepHalt::None;
    halt_.compare_exchange_strong(none, why, std::memory_order_relaxed);
  }
  GrepHalt reason() const { return halt_.load(std::memory_order_relaxed); }

 private:
  static Clock::duration thread_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                       std::chrono::nanoseconds(t.tv_nsec));
  }

  static constexpr int kExactShare = 4;
  std::function<bool()> stopped_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration exact_budget_ = Clock::duration::max();
  Clock::duration exact_spent_ = Clock::duration::zero();
  bool exact_cpu_ = false;
  std::atomic<GrepHalt> halt_{GrepHalt::None};
};

}  // namespace tarvo::runtime::tools::file
