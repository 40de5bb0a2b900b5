/*
 * Gives tests fixed times, a scoped time zone, loggers and a view of what the process logger
 * wrote. ProcessLog stores no records: each query flushes the logger, reads the whole log folder
 * as one text and works on what lies past a remembered offset. process_log_folder settles once
 * whether a logger must be installed in a temporary folder, and a global test environment removes
 * that folder at the end.
 */
#include "support/log_capture.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <system_error>

#include "support/test_home.h"

namespace tarvo::testing {

// The fields are read as UTC whatever TZ says: 1970, 1, 2, 0, 0, 5 is 86405 seconds after the
// epoch.
std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour, int minute,
                                               int second) {
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date + hours(hour) + minutes(minute) + seconds(second);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* old = ::getenv("TZ");
  // Kept apart from the text, so the destructor can tell an unset TZ from an empty one.
  had_old_ = old != nullptr;
  // Copied now, because the pointer from getenv may not survive the change to the variable.
  if (old) old_ = old;
  set_env_single_threaded("TZ", std::string(tz));
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  set_env_single_threaded("TZ", had_old_ ? std::optional<std::string>(old_) : std::nullopt);
  ::tzset();
}

std::unique_ptr<logging::Logger> LoggerTest::make_logger(std::shared_ptr<logging::LineOutput> output,
                                                     std::string prefix) {
  logging::LoggerOptions options;
  options.clock = clock_;
  // Built on the same clock_ as the logger, so both follow the test's time.
  options.trace_clock = std::make_shared<logging::TraceClock>(clock_, std::move(prefix));
  options.output = std::move(output);
  auto logger = logging::Logger::create(std::move(options));
  // The streamed error() is evaluated only when the expectation fails, so it is not called on a
  // logger that was created. After a failure the caller gets null.
  EXPECT_TRUE(logger.has_value()) << logger.error().full_text();
  return logger ? std::move(*logger) : nullptr;
}

namespace {

// The folder this program installed the process logger in, when it did; removed at the program's end.
std::filesystem::path& own_log_folder() {
  static std::filesystem::path folder;
  return folder;
}

class OwnLogFolderEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Empty when the logger was installed elsewhere; that folder is left alone.
    if (own_log_folder().empty()) return;
    logging::flush_logs(std::chrono::seconds(10));
    std::error_code ignored;
    std::filesystem::remove_all(own_log_folder(), ignored);
  }
};

// GoogleTest takes ownership of the environment. Registering it during static initialization gets
// it in before the tests run.
[[maybe_unused]] ::testing::Environment* const g_own_log_folder =
    ::testing::AddGlobalTestEnvironment(new OwnLogFolderEnvironment);

}  // namespace

const std::filesystem::path& process_log_folder() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (logging::installed_logger() != nullptr) return;
    // The process id keeps test programs running at the same time out of each other's folders.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvo-test-logs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto installed = logging::init_logging(dir);
    EXPECT_TRUE(installed) << installed.error().full_text();
    if (installed) own_log_folder() = dir;
  });
  // Asked on each call, so an installed logger's folder wins; the fallback is an empty path if
  // installing failed.
  if (const logging::Logger* logger = logging::installed_logger()) return logger->folder();
  return own_log_folder();
}

namespace {

// Every daily file of the process log, oldest first, as one text.
std::string process_log_text() {
  logging::flush_logs(std::chrono::seconds(10));
  std::vector<std::string> names = list_dir(process_log_folder());
  std::string text;
  for (const auto& name : names) text += read_text_file(process_log_folder() / name);
  return text;
}

// "[2026-12-17 08:05:00]" at the start of `line`: the stamp that opens every record.
bool starts_record(std::string_view line) {
  // A '0' stands for any digit and other characters must match exactly, up to the bracket that
  // opens the level.
  static constexpr std::string_view kShape = "[0000-00-00 00:00:00][";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

std::optional<logging::Level> level_of_label(std::string_view label) {
  for (auto level :
       {logging::Level::error, logging::Level::warn, logging::Level::info, logging::Level::debug, logging::Level::trace})
    if (logging::level_label(level) == label) return level;
  return std::nullopt;
}

// "[stamp][LEVEL][target:line][trace=...] message"; null when the line has another shape.
std::optional<LogRecord> parse_record(std::string_view line) {
  // Starts at 1 to skip the bracket that opens the stamp.
  std::size_t level_start = line.find('[', 1);
  if (level_start == std::string_view::npos) return std::nullopt;
  std::size_t level_end = line.find(']', level_start);
  if (level_end == std::string_view::npos) return std::nullopt;
  auto level = level_of_label(line.substr(level_start + 1, level_end - level_start - 1));
  if (!level || line.substr(level_end + 1, 1) != "[") return std::nullopt;
  std::size_t target_end = line.find(']', level_end + 1);
  if (target_end == std::string_view::npos) return std::nullopt;
  std::string_view target_and_line = line.substr(level_end + 2, target_end - level_end - 2);
  // The last colon splits off the line number, since a target may hold colons itself: "a::b:42"
  // gives the target "a::b".
  std::size_t colon = target_and_line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t message_start = line.find("] ", target_end + 1);
  if (message_start == std::string_view::npos) return std::nullopt;
  return LogRecord{*level, std::string(target_and_line.substr(0, colon)),
                   std::string(line.substr(message_start + 2))};
}

}  // namespace

// The mark is a byte offset into the joined log text, so records written before construction are
// left out.
ProcessLog::ProcessLog(std::string target_prefix)
    : target_prefix_(std::move(target_prefix)), start_(process_log_text().size()) {}

void ProcessLog::clear() { start_ = process_log_text().size(); }

std::vector<LogRecord> ProcessLog::records() const {
  std::string text = process_log_text();
  // Limited to the text's size because substr throws when the offset lies past the end.
  std::string_view rest = std::string_view(text).substr(std::min(start_, text.size()));
  std::vector<LogRecord> out;
  bool keeping = false;  // whether continuation lines belong to a kept record
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A line without a stamp continues the record above it. It joins that message after a newline,
    // or is dropped if the record was not kept.
    if (!starts_record(line)) {
      if (keeping) out.back().message += "\n" + std::string(line);
      continue;
    }
    auto record = parse_record(line);
    // A plain prefix match: "a::b" also keeps "a::bc", and an empty prefix keeps every target. A
    // stamped line that does not parse ends the keeping, so its continuation lines are dropped
    // too.
    keeping = record && record->target.compare(0, target_prefix_.size(), target_prefix_) == 0;
    if (keeping) out.push_back(std::move(*record));
  }
  return out;
}

// Not filtered by target, unlike records(): it returns everything logged since the mark.
std::string ProcessLog::text() const {
  std::string all = process_log_text();
  return all.substr(std::min(start_, all.size()));
}

std::vector<std::string> ProcessLog::messages_with(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& record : records())
    if (record.message.find(part) != std::string::npos) out.push_back(std::move(record.message));
  return out;
}

}  // namespace tarvo::testing
