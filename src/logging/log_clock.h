#pragma once
// The wall clock the logger reads for time stamps, file dates and trace identifiers; tests hand in their own.
#include <chrono>
#include <memory>

namespace tarvo::logging {

class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's real-time clock.
std::shared_ptr<const LogClock> system_log_clock();

}  // namespace tarvo::logging
