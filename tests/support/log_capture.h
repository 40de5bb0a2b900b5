#pragma once
// Logger test helpers: a settable wall clock, a line output that keeps what it is given, and the records the
// process-wide logger wrote during a test.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"

namespace tarvo::testing {

class FakeLogClock final : public logging::LogClock {
 public:
  explicit FakeLogClock(std::chrono::system_clock::time_point start) : ms_(to_ms(start)) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set(std::chrono::system_clock::time_point t) { ms_ = to_ms(t); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  static long long to_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::atomic<long long> ms_;
};

// A UTC time point from its calendar parts.
std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour = 0,
                                               int minute = 0, int second = 0);

class CapturedLines final : public logging::LineOutput {
 public:
  void write(std::string_view line, std::int64_t) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets TZ for the scope (and re-reads it), so local time stamps are known.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  std::string old_;
  bool had_old_;
};

// Fixture for logger tests: a settable clock at 2026-12-17 00:05:00 UTC, local time eight hours ahead
// (no time-zone database needed), and loggers writing to a chosen output with the trace id prefix 3f2a9c1d.
// The global level is put back to trace afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { logging::set_global_log_level(logging::Level::trace); }

  std::unique_ptr<logging::Logger> make_logger(std::shared_ptr<logging::LineOutput> output,
                                           std::string prefix = "3f2a9c1d");

  std::shared_ptr<FakeLogClock> clock_ = std::make_shared<FakeLogClock>(utc_time(2026, 12, 17, 0, 5, 0));
  ScopedTimeZone tz_{"CST-8"};
};

// The folder of the process-wide logger; when none is installed yet, it is installed on first use in a folder
// of this program, removed at the program's end.
const std::filesystem::path& process_log_folder();

// One record of the process log: level, target and message (with its fields) of a written line.
struct LogRecord {
  logging::Level level;
  std::string target;
  std::string message;
};

// The records the process-wide logger wrote after this object was made (or last cleared) whose target
// begins with `target_prefix`, in the order they were written.
class ProcessLog {
 public:
  explicit ProcessLog(std::string target_prefix = {});
  void clear();
  std::vector<LogRecord> records() const;
  // Messages of those records that contain `part`.
  std::vector<std::string> messages_with(std::string_view part) const;
  // The text written since then, whole lines as the daily files hold them (every target).
  std::string text() const;

 private:
  std::string target_prefix_;
  std::size_t start_ = 0;
};

}  // namespace tarvo::testing
