#include "exporting/export_log_excerpt.h"

#include <nlohmann/json.hpp>

#include "logging/log_account.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <date/date.h>

#include "common/local_zone.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "exporting/export_files.h"

namespace tarvo::exporting {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::size_t kBufferBytes = 8 * 1024;

std::string errno_text(int code) { return std::generic_category().message(code); }

// Lines of a file through an 8 KiB buffer, reading no further than the size the file had when it was
// looked at: a file that grows meanwhile is not followed, one that shrinks simply ends sooner.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without "\n" / "\r\n"; none at the end. A read error or a line that is not UTF-8 fails.
  Result<std::optional<std::string>> next() {
    std::string line;
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return tl::unexpected(filled.error());
        if (!*filled) break;
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* found = std::memchr(start, '\n', end_ - pos_);
      if (found == nullptr) {
        line.append(start, end_ - pos_);
        pos_ = end_;
        continue;
      }
      const std::size_t n = static_cast<const char*>(found) - start;
      line.append(start, n);
      pos_ += n + 1;
      return finished(std::move(line));
    }
    if (!any) return std::optional<std::string>();
    return finished(std::move(line));
  }

 private:
  static Result<std::optional<std::string>> finished(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!unicode::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  // False at the end (of the file or of the limit).
  Result<bool> fill() {
    if (left_ == 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    ssize_t got;
    do got = ::read(fd_, buffer_.data(), want);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) return false;
    left_ -= static_cast<std::uint64_t>(got);
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t left_;
  std::array<char, kBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Source {
  fs::path path;
  std::uint64_t size = 0;
  std::optional<Clock::time_point> modified;
};

std::optional<Clock::time_point> json_stamp(std::string_view line) {
  const std::string_view t = unicode::trim_start(line);
  if (!t.starts_with("{")) return std::nullopt;
  std::size_t p = t.find("\"ts\"");
  if (p == std::string_view::npos) return std::nullopt;
  p += 4;
  auto skip_blanks = [&] {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) ++p;
  };
  skip_blanks();
  if (p >= t.size() || t[p] != ':') return std::nullopt;
  ++p;
  skip_blanks();
  if (p >= t.size() || t[p] != '"') return std::nullopt;
  ++p;
  const std::size_t close = t.find('"', p);
  auto at = parse_rfc3339(t.substr(p, close == std::string_view::npos ? std::string_view::npos : close - p));
  if (!at) return std::nullopt;
  return *at;
}

// "%Y-%m-%d %H:%M:%S" with nothing left over, read in `zone`.
std::optional<Clock::time_point> wall_stamp(const std::string& text, const date::time_zone* zone) {
  // Exactly "YYYY-MM-DD HH:MM:SS" (no fraction, no offset): its fields read as a time at offset zero are the
  // wall clock's, which the zone then places.
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  auto wall = parse_rfc3339(text + "Z");
  if (!wall) return std::nullopt;
  return local_wall_time_instant(std::chrono::floor<std::chrono::seconds>(*wall), zone);
}

std::optional<Clock::time_point> bracket_stamp(std::string_view line, const date::time_zone* zone) {
  if (!line.starts_with("[")) return std::nullopt;
  const std::size_t middle = line.find("][", 1);
  if (middle == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find(']', middle + 2);
  if (close == std::string_view::npos) return std::nullopt;
  if (auto split = wall_stamp(std::string(line.substr(1, middle - 1)) + " " +
                                  std::string(line.substr(middle + 2, close - middle - 2)),
                              zone))
    return split;
  // The program's own log writes date and time in one bracket ("[2026-12-17 08:05:00][INFO]..."); without
  // this the window never applied to its daily files and a recent one went whole into the export.
  return wall_stamp(std::string(line.substr(1, middle - 1)), zone);
}

bool is_record_header(std::string_view line) {
  return unicode::trim_start(line).starts_with("{") || line.find("][trace=") != std::string_view::npos;
}

std::string joined_paths(const std::vector<fs::path>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ", ";
    out += path_text(s);
  }
  return out;
}

// Copies one source's lines of the window that `account` may see; the error text on failure.
Status copy_recent_lines(const Source& source, std::FILE* out, Clock::time_point from, Clock::time_point now,
                         const date::time_zone* zone, const std::string& account) {
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open log " + path_text(source.path));
  LineReader reader(fd, source.size);
  const bool file_is_recent = source.modified && from <= *source.modified && *source.modified <= now;
  bool stamp_seen = false;
  bool last_decision = false;
  // Whose the record is goes by its header (a JSON record, or a line with a trace bracket); the lines after
  // it without one are its own. Lines before any header are nobody's.
  bool own = true;
  for (;;) {
    auto line = reader.next();
    if (!line) return tl::unexpected(line.error());
    if (!*line) return {};
    if (is_record_header(**line)) own = line_is_for(**line, account);
    bool copy;
    if (auto stamp = log_line_stamp(**line, zone)) {
      copy = from <= *stamp && *stamp <= now;
      stamp_seen = true;
      last_decision = copy;
    } else {
      copy = stamp_seen ? last_decision : file_is_recent;
    }
    if (!copy || !own) continue;
    (*line)->push_back('\n');
    if (std::fwrite((*line)->data(), 1, (*line)->size(), out) != (*line)->size())
      return fail(errno_text(errno));
  }
}

}  // namespace

std::string log_line_owner(std::string_view line) {
  const std::string_view t = unicode::trim_start(line);
  if (t.starts_with("{")) {
    // Most records name no account: only those that hold the key are read whole.
    if (t.find("\"account\"") == std::string_view::npos) return std::string();
    auto record = nlohmann::json::parse(t, nullptr, false);
    if (!record.is_object()) return std::string();
    auto it = record.find("account");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  return std::string(logging::log_line_account(line));
}

bool line_is_for(std::string_view line, const std::string& account) {
  const std::string owner = log_line_owner(line);
  return owner.empty() || (!account.empty() && owner == account);
}

std::vector<fs::path> collect_app_log_sources(const fs::path& logs_dir) {
  std::vector<fs::path> taken;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (unicode::is_valid_utf8(name) && name.starts_with("vostrand.")) taken.push_back(it->path());
  }
  if (ec || taken.empty()) return {logs_dir / "vostrand.log"};
  std::sort(taken.begin(), taken.end());
  return taken;
}

std::optional<Clock::time_point> log_line_stamp(std::string_view line) {
  return log_line_stamp(line, machine_local_zone());
}

std::optional<Clock::time_point> log_line_stamp(std::string_view line, const date::time_zone* zone) {
  if (auto stamp = json_stamp(line)) return stamp;
  return bracket_stamp(line, zone);
}

ExportLogEntry export_log_excerpt(const std::vector<fs::path>& sources, const fs::path& destination,
                                  std::string entry_name, std::chrono::seconds window, const std::string& account) {
  ExportLogEntry entry{std::move(entry_name), joined_paths(sources), std::nullopt, std::nullopt, false,
                       std::nullopt};
  std::vector<Source> marked;
  std::uint64_t total = 0;
  std::optional<Clock::time_point> latest;
  for (const auto& path : sources) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    Source s{path, fs::file_size(path, ec), file_modified_at(path)};
    if (ec) s.size = 0;
    total = s.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + s.size;
    if (s.modified && (!latest || *s.modified > *latest)) latest = s.modified;
    marked.push_back(std::move(s));
  }
  if (marked.empty()) {
    entry.error = std::string(kLogMissingText);
    return entry;
  }
  if (latest) entry.modified_at = format_rfc3339(*latest);
  auto failed = [&](std::string message) {
    entry.size_bytes = total;
    entry.error = std::move(message);
    return entry;
  };

  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  if (ec) return failed(destination.parent_path().string() + ": " + ec.message());
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(destination.c_str(), "wb"));
  if (!out) return failed("create recent log export " + path_text(destination));
  std::setvbuf(out.get(), nullptr, _IOFBF, kBufferBytes);

  const Clock::time_point now = Clock::now();
  const Clock::time_point from = now - window;
  const date::time_zone* zone = machine_local_zone();
  Status copied;
  for (const Source& source : marked)
    if (copied = copy_recent_lines(source, out.get(), from, now, zone, account); !copied) break;
  if (copied && std::fflush(out.get()) != 0) copied = fail(errno_text(errno));
  const bool closed = std::fclose(out.release()) == 0;
  if (copied && !closed) copied = fail(errno_text(errno));
  if (!copied) {
    fs::remove(destination, ec);
    return failed(copied.error().message());
  }
  entry.included = true;
  if (auto size = fs::file_size(destination, ec); !ec) entry.size_bytes = size;
  return entry;
}

}  // namespace tarvo::exporting
