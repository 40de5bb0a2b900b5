#include "storage/file_store/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/json_backup.h"
#include "storage/private_files.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// True when the file is not empty and its last byte is not a line feed.
Result<bool> ends_inside_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(platform::os_error(errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(platform::os_error(errno));
  return n == 1 && last != '\n';
}

}  // namespace

Status append_marked_line(const fs::path& path, std::string_view json_text) {
  // Conversations hold the user's words: their files are 0600 in 0700 folders.
  if (path.has_parent_path()) {
    if (auto made = make_private_folder(path.parent_path()); !made) return made;
  }
  std::string line;
  line.reserve(json_text.size() + kCommitMarker.size() + 1);
  line.append(json_text);
  line.append(kCommitMarker);
  line.push_back('\n');

  // Read access too: the last byte decides whether a torn line must be closed first.
  Fd fd(open_retrying(path, O_RDWR | O_APPEND | O_CREAT, kPrivateFileMode));
  if (fd.get() < 0) return fail(platform::os_error(errno));
  if (auto made = make_private_file(fd.get()); !made) return made;
  // A file cut inside a line (power loss, a full disk, a killed writer) ends without a line feed; glued
  // to that fragment the new record would be dropped with it, so it starts on a line of its own.
  auto torn = ends_inside_line(fd.get());
  if (!torn) return fail(torn.error());
  if (*torn) line.insert(line.begin(), '\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<std::string_view> strip_commit_marker(std::string_view line) {
  std::string_view rest = unicode::trim_end(line);
  if (rest.size() < kCommitMarker.size() || rest.substr(rest.size() - kCommitMarker.size()) != kCommitMarker)
    return std::nullopt;
  return rest.substr(0, rest.size() - kCommitMarker.size());
}

Status for_each_marked_line(const fs::path& path, const std::function<void(std::string_view)>& on_line) {
  if (!metadata_readable(path)) return {};
  Fd fd(open_retrying(path, O_RDONLY));
  if (fd.get() < 0) return fail(platform::os_error(errno));

  std::string line;
  auto finish_line = [&]() -> Status {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto json = strip_commit_marker(line);
    if (json) {
      if (!unicode::is_valid_utf8(line)) return fail(invalid_data("stream did not contain valid UTF-8"));
      on_line(*json);
    }
    line.clear();
    return {};
  };

  char buffer[kJsonlReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      if (auto done = finish_line(); !done) return done;
    }
  }
  if (!line.empty()) {
    if (auto done = finish_line(); !done) return done;
  }
  return {};
}

Status for_each_marked_line_newest_first(const fs::path& path,
                                         const std::function<bool(std::string_view)>& on_line) {
  if (!metadata_readable(path)) return {};
  Fd fd(open_retrying(path, O_RDONLY));
  if (fd.get() < 0) return fail(platform::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(platform::os_error(errno));

  // The later parts of the line being gathered, each block's share in reading order (so the newest first):
  // a long line costs one copy of itself, whatever the number of blocks it spans.
  std::vector<std::string> parts;
  // False to stop (the reader is done), or the error of a marked line that is not UTF-8.
  auto finish_line = [&](std::string_view head) -> Result<bool> {
    std::string line(head);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) line += *it;
    parts.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto json = strip_commit_marker(line);
    if (!json) return true;
    if (!unicode::is_valid_utf8(line)) return fail(invalid_data("stream did not contain valid UTF-8"));
    return on_line(*json);
  };

  constexpr std::size_t kBlock = 64 * 1024;
  std::string block;
  off_t end = st.st_size;
  while (end > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(kBlock)));
    const off_t start = end - static_cast<off_t>(size);
    block.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd.get(), block.data() + got, size - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(platform::os_error(errno));
      if (n == 0) return fail(platform::os_error(EIO));  // the file shrank under the read
      got += static_cast<std::size_t>(n);
    }
    std::size_t stop = size;  // the block's bytes not handed over yet are [0, stop)
    for (std::size_t lf; stop > 0 && (lf = block.rfind('\n', stop - 1)) != std::string::npos; stop = lf) {
      auto go_on = finish_line(std::string_view(block).substr(lf + 1, stop - lf - 1));
      if (!go_on) return fail(go_on.error());
      if (!*go_on) return {};
    }
    if (stop > 0) parts.emplace_back(block, 0, stop);
    end = start;
  }
  if (!parts.empty()) {
    auto go_on = finish_line({});
    if (!go_on) return fail(go_on.error());
  }
  return {};
}

void warn_malformed_line(const fs::path& path, const Error& error) {
  TLOG_WARN(kIoLogTarget, "Skipping malformed JSONL line in {}: {}", quoted_path(path), error.full_text());
}

}  // namespace tarvo::storage::file_store
