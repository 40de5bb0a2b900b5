#include "logging/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "logging/log_redact.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace tarvo::logging {

std::string daily_log_file_name(std::int64_t utc_day) {
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{utc_day}}};
  return fmt::format("vostrand.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<std::unique_ptr<DailyLogFile>> DailyLogFile::open(const std::filesystem::path& folder,
                                                         std::int64_t utc_day) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(Error::os(fmt::format("cannot create the log folder {}: {}", quoted(folder), ec.message()),
                          ec.value()));
  }
  std::unique_ptr<DailyLogFile> file(new DailyLogFile(folder, utc_day, -1));
  if (auto opened = file->reopen(utc_day); !opened) return fail(opened.error());
  return file;
}

Status DailyLogFile::reopen(std::int64_t utc_day) {
  if (fd_ >= 0) ::close(fd_);
  day_ = utc_day;
  auto path = folder_ / daily_log_file_name(utc_day);
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    int code = errno;
    return fail(
        Error::os(fmt::format("cannot open the log file {}: {}", quoted(path), std::strerror(code)), code));
  }
  return {};
}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyLogFile::write(std::string_view line, std::int64_t utc_day) {
  // Only a later day moves to a new file: a clock set back keeps writing the current one.
  if (utc_day > day_ || fd_ < 0) {
    if (!reopen(utc_day > day_ ? utc_day : day_)) return;
  }
  // A line the disk refuses is lost: the log has nowhere to report it.
  (void)platform::write_fully(fd_, line);
}

LogWriter::LogWriter(std::shared_ptr<LineOutput> output, std::size_t capacity)
    : output_(std::move(output)), capacity_(capacity) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status LogWriter::start() {
  try {
    // Returns once the thread carries its name, so whoever lists the process's threads after start() sees
    // "log-writer", never a nameless thread.
    std::promise<void> named;
    auto ready = named.get_future();
    thread_ = std::thread([this, &named] {
      platform::set_thread_name("log-writer");
      named.set_value();
      run();
    });
    ready.wait();
  } catch (const std::system_error& e) {
    return fail(Error::os(fmt::format("cannot start the log writer thread: {}", e.what()), e.code().value()));
  }
  return {};
}

bool LogWriter::push(std::string line, std::int64_t utc_day) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Line{std::move(line), utc_day});
  }
  wake_.notify_one();
  return true;
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void LogWriter::run() {
  std::deque<Line> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping with nothing left
    // Take a bounded batch so the queue frees room while the disk is slow.
    std::size_t take = std::min<std::size_t>(queue_.size(), 1024);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    // Masked here, on the writer's own thread: a credential in any line never reaches the file, and the
    // caller's statement costs what it did.
    for (auto& line : batch) {
      std::string_view text = line.text;
      const bool ends_line = !text.empty() && text.back() == '\n';
      if (ends_line) text.remove_suffix(1);
      std::string masked = logging::redact::redact_secrets(text);
      if (ends_line) masked.push_back('\n');
      output_->write(masked, line.utc_day);
    }
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace tarvo::logging
