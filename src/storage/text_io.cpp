#include "storage/text_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::storage {

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

// Where the checked part of a text read so far may end: before its last byte that is not a continuation
// byte (within the last four), so that no character is split. A sequence cannot cross such a byte, so
// checking the pieces gives the answer of checking the whole.
std::size_t checkable_end(const std::string& text, std::size_t from, std::size_t end) {
  for (std::size_t back = 1; back <= 4 && end >= from + back; ++back)
    if ((static_cast<unsigned char>(text[end - back]) & 0xC0) != 0x80) return end - back;
  return end;
}

// `on_read(text, got)` after every piece read.
template <class OnRead>
Result<std::string> read_all(const std::filesystem::path& file, OnRead on_read) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(platform::os_error(errno));
  // Read straight into a text of the file's size: growing it by appends copies a large file several
  // times over and leaves the freed halves behind. A file that grows meanwhile is read to its end.
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<std::size_t>(st.st_size);
  std::string out(expected + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2 + 65536);
    // Pieces of at most 256 KiB, each looked at by on_read while it is still in the cache.
    ssize_t n = ::read(fd, out.data() + got, std::min<std::size_t>(out.size() - got, kReadPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(platform::os_error(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    on_read(out, got);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& file) {
  return read_all(file, [](const std::string&, std::size_t) {});
}

Result<FileBytes> read_file_bytes_checking_utf8(const std::filesystem::path& file) {
  std::size_t checked = 0;
  bool valid = true;
  auto bytes = read_all(file, [&](const std::string& text, std::size_t got) {
    if (!valid) return;
    const std::size_t end = checkable_end(text, checked, got);
    valid = unicode::is_valid_utf8(std::string_view(text).substr(checked, end - checked));
    checked = end;
  });
  if (!bytes) return fail(bytes.error());
  if (valid) valid = unicode::is_valid_utf8(std::string_view(*bytes).substr(checked));
  return FileBytes{std::move(*bytes), valid};
}

Result<std::string> read_text_file(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return bytes;
  if (!unicode::is_valid_utf8(*bytes)) return fail(Error::os("stream did not contain valid UTF-8", EILSEQ));
  if (bytes->size() >= 3 && bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
  return bytes;
}

}  // namespace tarvo::storage
