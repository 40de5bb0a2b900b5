#include "net/loop_wake_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace tarvo::net::detail {

LoopWakeTimer::LoopWakeTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

LoopWakeTimer::~LoopWakeTimer() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopWakeTimer::arm(std::optional<std::chrono::steady_clock::time_point> due, curl_waitfd& wait) {
  if (fd_ < 0) return false;
  if (!due) {
    if (armed_) {
      const itimerspec off{};
      (void)::timerfd_settime(fd_, 0, &off, nullptr);
      armed_ = false;
    }
    return false;
  }
  // steady_clock is CLOCK_MONOTONIC here: its count is the timer's absolute time. A moment already past
  // is set a nanosecond on (zero would disarm the timer).
  const auto ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count());
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return false;
  armed_ = true;
  wait.fd = fd_;
  wait.events = CURL_WAIT_POLLIN;
  wait.revents = 0;
  return true;
}

void LoopWakeTimer::clear() {
  if (!armed_) return;
  std::uint64_t expiries = 0;
  (void)::read(fd_, &expiries, sizeof expiries);
}

}  // namespace tarvo::net::detail
