/*
 * Collects text piece by piece, keeping its start in memory and spilling to a file only once that
 * start is full. Each piece goes from append() to the head, and after the overflow through
 * to_file() and a write buffer to the descriptor. A failed file never stops the counting, so the
 * total stays right without one. finish() comes after the last append: it drains the buffer,
 * closes the file and gives it to the caller or removes it.
 */
#include "runtime/tools/file/grep_answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/uuid.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBytes = 256 * 1024;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `bytes` of at most `room` bytes that does not end inside a character.
std::size_t fitting(std::string_view bytes, std::size_t room) {
  if (bytes.size() <= room) return bytes.size();
  // With "aé" (61 C3 A9) and room 2, byte 2 is a continuation, so the cut steps back to 1 and
  // keeps "a".
  std::size_t n = room;
  while (n > 0 && is_continuation(bytes[n])) --n;
  return n;
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

GrepAnswerText::GrepAnswerText(std::optional<fs::path> folder, std::size_t inline_bytes)
    : folder_(std::move(folder)), inline_bytes_(inline_bytes) {}

GrepAnswerText::~GrepAnswerText() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);  // never handed on: nobody will read it
  }
}

void GrepAnswerText::line(std::string_view text) {
  // A flag rather than empty(), since an empty first line still needs its line feed: "" then "a"
  // gives "\na".
  if (lines_) append("\n");
  lines_ = true;
  append(text);
}

void GrepAnswerText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Read before total_ grows, or every append would look cut. Once cut, the head takes nothing
  // more, even if a few bytes of room remain, or it would skip text.
  const bool was_cut = cut();
  total_ += bytes.size();
  if (!was_cut) {
    const std::size_t room = inline_bytes_ > head_.size() ? inline_bytes_ - head_.size() : 0;
    const std::size_t kept = fitting(bytes, room);
    head_.append(bytes.substr(0, kept));
    if (kept == bytes.size()) return;
    // The head is full: the file starts with it, and every byte after it follows.
    to_file(head_);
    bytes.remove_prefix(kept);
  }
  to_file(bytes);
}

void GrepAnswerText::to_file(std::string_view bytes) {
  if (!folder_ || failed_ || file_full_) return;
  if (fd_ < 0) {
    std::error_code ec;
    fs::create_directories(*folder_, ec);
    path_ = *folder_ / ("grep-output-" + Uuid::new_v4().to_string() + ".partial");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      failed_ = true;
      // O_EXCL may have failed on a file made elsewhere; without a path neither finish() nor the
      // destructor removes it.
      path_.clear();
      return;
    }
    buffer_.reserve(kWriteBytes);
  }
  // The file ends at a character's end, so that what is read back is the text as it was made.
  const std::size_t n = fitting(bytes, static_cast<std::size_t>(kSavedOutputCap - written_));
  // Latched, because a later, shorter character could still fit and would leave a gap in the text.
  file_full_ = n < bytes.size();  // nothing more goes in
  written_ += n;
  bytes = bytes.substr(0, n);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kWriteBytes - buffer_.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() == kWriteBytes) flush();
    if (failed_) return;
  }
}

void GrepAnswerText::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  if (!write_fully(fd_, buffer_)) failed_ = true;
  buffer_.clear();
}

std::shared_ptr<const SavedOutputFile> GrepAnswerText::finish() {
  flush();
  std::string().swap(buffer_);
  if (fd_ >= 0) {
    // close() can report a write error that write() did not.
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
  }
  if (path_.empty()) return nullptr;
  fs::path path = std::move(path_);
  // A moved-from path has no certain value; cleared, it keeps the destructor off the file handed
  // on.
  path_.clear();
  if (failed_ || !cut()) {
    std::error_code ec;
    fs::remove(path, ec);
    return nullptr;
  }
  return std::make_shared<const SavedOutputFile>(std::move(path), written_, total_);
}

std::string grep_cut_notice(std::uint64_t shown_bytes, std::uint64_t total_bytes) {
  const std::string shown = std::to_string(shown_bytes), total = std::to_string(total_bytes);
  return "[系统提示] 结果已截断：上面只显示了前 " + shown + " 字节，共 " + total +
         " 字节；请缩小 path、glob、模式或上下文行数，或用 head_limit 与 offset 分页。The answer was cut: "
         "the first " +
         shown + " of " + total +
         " bytes are shown; narrow the path, the glob, the pattern or the context, or page "
         "with head_limit and offset.";
}

}  // namespace tarvo::runtime::tools::file
