#pragma once
// Trace identifiers that tie the log lines of one piece of work together.
//
// A trace id is "<prefix>.<milliseconds>.<sequence>", e.g. 3f2a9c1d.1797465900123.00042: an 8-hex-digit
// prefix made once per clock from a random UUID, the wall-clock milliseconds (never going backwards), and a
// five-digit sequence that advances on every identifier handed out. A span id is the five-digit sequence
// alone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging/log_clock.h"

namespace tarvo::logging {

struct TraceContext {
  std::string trace_id;
  std::string span_id;
  bool operator==(const TraceContext&) const = default;
};

class TraceClock {
 public:
  // `prefix` empty: the first 8 characters of a new random UUID v4.
  explicit TraceClock(std::shared_ptr<const LogClock> clock, std::string prefix = {});

  // Under the clock's mutex: milliseconds since 1970 (kept at the last value while the clock is behind it,
  // or before 1970) and the next sequence number (0 ... 99999, wrapping; the first call gives 0).
  std::pair<std::uint64_t, std::uint32_t> advance();

  // Keeps local sequence numbers ahead of a number reported by a peer: sequence = n when n >= sequence.
  void raise(std::uint32_t n);

  std::string new_trace_id();
  std::string new_span_id();
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<const LogClock> clock_;
  std::string prefix_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  // Wider than the five digits need: a raised value up to 2^32-1 must not overflow on the next advance.
  std::uint64_t sequence_ = 99999;
};

// The process-wide trace clock over the system clock.
TraceClock& process_trace_clock();

// The process-wide operations, on process_trace_clock().
std::string new_trace_id();
std::pair<std::uint64_t, std::uint32_t> advance_trace_clock();
void raise_span_counter(std::uint32_t n);

}  // namespace tarvo::logging
