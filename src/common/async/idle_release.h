#pragma once
// IdleRelease: notices that a server has gone quiet (no request begun for a quiet time, and the busy
// check, if any, says no work runs) and then runs, once per quiet spell, the steps that give back what only
// busy work needs: caches dropped, the allocator's free pages and the code pages the work brought back.
// A request marks itself with touch(), one relaxed atomic addition, so the serving path never waits on
// it; a look (every quarter of the quiet time from run(), or at once from whoever just freed much) decides.
//
//   IdleRelease idle({.quiet_after = 2s});
//   idle.add_step([] { platform::return_free_memory(); });
//   spawn(executor, idle.run());
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"

namespace tarvo::async {

class IdleRelease {
 public:
  struct Options {
    std::chrono::milliseconds quiet_after = std::chrono::seconds(2);
    Clock* clock = &system_clock();
  };

  explicit IdleRelease(Options options);
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  // A step of the release, run on the blocking pool in the order added. Steps are added before the first
  // look; a step that throws ends no other.
  void add_step(std::function<void()> step);

  // Whether work is under way that no request marks (a run streaming its answer); asked only once the
  // requests have been quiet for the quiet time. Set before the first look.
  void set_busy_check(std::function<Task<bool>()> busy);

  // A request (or any other work a release would slow) has begun: the quiet spell starts again.
  void touch() noexcept { activity_.fetch_add(1, std::memory_order_relaxed); }
  // Something freed much meanwhile (idle runtimes released): the next quiet look releases again, even
  // when this quiet spell's release has already run.
  void request() noexcept;

  // One look: releases when nothing was touched for the quiet time, the busy check says idle, and
  // something happened since the last release. Answers whether it released.
  Task<bool> look();
  // Looks every quarter of the quiet time (at least every 50 ms) until aborted.
  Task<void> run();

  std::size_t releases() const noexcept { return releases_.load(std::memory_order_acquire); }
  std::chrono::milliseconds quiet_after() const noexcept { return options_.quiet_after; }

 private:
  Options options_;
  // Shared with a release in flight, which may outlive an aborted look.
  std::shared_ptr<std::vector<std::function<void()>>> steps_ = std::make_shared<std::vector<std::function<void()>>>();
  std::function<Task<bool>()> busy_;
  std::atomic<std::uint64_t> activity_{0};  // bumped by every touch()
  std::atomic<bool> requested_{false};
  std::atomic<std::size_t> releases_{0};
  std::mutex mutex_;  // guards what follows
  std::uint64_t seen_activity_ = 0;
  Clock::MonoTime quiet_since_;
  bool pending_ = false;  // something happened since the last release
  bool releasing_ = false;
};

}  // namespace tarvo::async
