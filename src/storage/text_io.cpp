#include "storage/text_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::storage {

Result<std::string> read_file_bytes(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(platform::os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(platform::os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return bytes;
  if (!unicode::is_valid_utf8(*bytes)) return fail(Error::os("stream did not contain valid UTF-8", EILSEQ));
  if (bytes->size() >= 3 && bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
  return bytes;
}

}  // namespace tarvo::storage
