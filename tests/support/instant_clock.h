#pragma once
// A clock whose sleeps end at once, advancing its time to each deadline; the lengths asked for are kept, so a
// test can check retry pauses without waiting for them.
#include <chrono>
#include <mutex>
#include <vector>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"

namespace tarvo::testing {

class InstantClock final : public async::Clock {
 public:
  MonoTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  async::Task<void> sleep_until(MonoTime deadline) override;
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // The same lengths in whole seconds.
  std::vector<long> sleep_seconds() const {
    std::vector<long> out;
    for (auto d : sleeps()) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  MonoTime now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tarvo::testing
