#include "support/log_capture.h"

#include <stdlib.h>
#include <time.h>

namespace tarvo::testing {

std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour, int minute,
                                               int second) {
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date + hours(hour) + minutes(minute) + seconds(second);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* old = ::getenv("TZ");
  had_old_ = old != nullptr;
  if (old) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_old_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::unique_ptr<log::Logger> LoggerTest::make_logger(std::shared_ptr<log::LineOutput> output,
                                                     std::string prefix) {
  log::LoggerOptions options;
  options.clock = clock_;
  options.trace_clock = std::make_shared<log::TraceClock>(clock_, std::move(prefix));
  options.output = std::move(output);
  auto logger = log::Logger::create(std::move(options));
  EXPECT_TRUE(logger.has_value()) << logger.error().full_text();
  return logger ? std::move(*logger) : nullptr;
}

}  // namespace tarvo::testing
