/*
 * Builds trace and span ids from a clock reading and one running counter. Both kinds draw on
 * advance(), so a span id uses up a number too. The free functions at the end share one
 * process-wide instance.
 */
#include "logging/trace_context.h"

#include <fmt/format.h>

#include "common/uuid.h"

namespace tarvo::logging {

namespace {

class SystemLogClock final : public LogClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const LogClock> system_log_clock() {
  static const std::shared_ptr<const LogClock> clock = std::make_shared<SystemLogClock>();
  return clock;
}

TraceClock::TraceClock(std::shared_ptr<const LogClock> clock, std::string prefix)
    : clock_(clock ? std::move(clock) : system_log_clock()), prefix_(std::move(prefix)) {
  if (prefix_.empty()) prefix_ = Uuid::new_v4().to_string().substr(0, 8);
}

std::pair<std::uint64_t, std::uint32_t> TraceClock::advance() {
  auto since_epoch = clock_->now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::lock_guard lock(mutex_);
  // The sign is tested before the cast, which would turn a negative count into a huge value. The
  // clock is read outside the lock, so a thread may bring an older reading; it then gets last_ms_.
  if (ms >= 0 && static_cast<std::uint64_t>(ms) >= last_ms_) last_ms_ = static_cast<std::uint64_t>(ms);
  sequence_ = (sequence_ + 1) % 100000;
  return {last_ms_, static_cast<std::uint32_t>(sequence_)};
}

void TraceClock::raise(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  // With sequence_ at 42, raise(57) makes the next advance give 58, while raise(10) changes
  // nothing.
  if (n >= sequence_) sequence_ = n;
}

std::string TraceClock::new_trace_id() {
  auto [ms, sequence] = advance();
  return fmt::format("{}.{}.{:05}", prefix_, ms, sequence);
}

std::string TraceClock::new_span_id() { return fmt::format("{:05}", advance().second); }

TraceClock& process_trace_clock() {
  // Never deleted, so destructors of static objects can still draw ids at exit.
  static TraceClock* clock = new TraceClock(system_log_clock());  // lives until the process ends
  return *clock;
}

std::string new_trace_id() { return process_trace_clock().new_trace_id(); }
std::pair<std::uint64_t, std::uint32_t> advance_trace_clock() { return process_trace_clock().advance(); }
void raise_span_counter(std::uint32_t n) { process_trace_clock().raise(n); }

}  // namespace tarvo::logging
