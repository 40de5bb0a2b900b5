#pragma once
// The log's file side: daily files named by the UTC date and the bounded queue drained by one thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "logging/logging.h"

namespace tarvo::logging {

// "vostrand." + the UTC date of `utc_day` (days since 1970-01-01), e.g. vostrand.2026-12-17.
std::string daily_log_file_name(std::int64_t utc_day);

// Appends to "vostrand.<UTC date>" in one folder, moving to a new file with the first line of a later day.
// An existing file is continued. A failing open or write drops that line; the next line tries again.
class DailyLogFile final : public LineOutput {
 public:
  // Creates the folder if needed and opens the file of `utc_day` for appending.
  static Result<std::unique_ptr<DailyLogFile>> open(const std::filesystem::path& folder,
                                                    std::int64_t utc_day);
  ~DailyLogFile() override;

  void write(std::string_view line, std::int64_t utc_day) override;

 private:
  DailyLogFile(std::filesystem::path folder, std::int64_t utc_day, int fd)
      : folder_(std::move(folder)), day_(utc_day), fd_(fd) {}
  Status reopen(std::int64_t utc_day);

  std::filesystem::path folder_;
  std::int64_t day_;
  int fd_;
};

// One writer thread taking lines off a bounded queue in order. push never waits for the disk: a full queue
// drops the new line and counts it.
class LogWriter {
 public:
  LogWriter(std::shared_ptr<LineOutput> output, std::size_t capacity);
  ~LogWriter();  // drains the queue, then stops the thread

  Status start();
  bool push(std::string line, std::int64_t utc_day);
  std::uint64_t dropped() const;
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Line {
    std::string text;
    std::int64_t utc_day;
  };
  void run();

  std::shared_ptr<LineOutput> output_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::logging
