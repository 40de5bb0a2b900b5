#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/files.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// Copies [from, to) of one descriptor onto the same offsets of the other: copy_file_range where the
// system offers it between these files, plain reads and writes otherwise.
Status copy_range(int in, int out, off_t from, off_t to) {
  bool plain = false;
  std::vector<char> buffer;
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, off_t{1} << 30));
    if (!plain) {
      loff_t in_at = from;
      loff_t out_at = from;
      const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, want, 0);
      if (n > 0) {
        from += n;
        continue;
      }
      if (n == 0) return fail(os_error("copy file: the source ended early", EIO));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return fail(os_error("copy file", errno));
      plain = true;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t got = ::pread(in, buffer.data(), std::min(buffer.size(), want), from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error("read file", errno));
    if (got == 0) return fail(os_error("copy file: the source ended early", EIO));
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), from + done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(os_error("write file", errno));
      done += put;
    }
    from += got;
  }
  return {};
}

}  // namespace

Status copy_file_keeping_holes(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error("open " + source.string(), errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(os_error("stat " + source.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error("copy " + source.string() + ": not a regular file", EINVAL));
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return fail(os_error("create " + destination.string(), errno));
  Closer out_closer{out};
  const off_t size = st.st_size;
  // The data extents only: a hole stays a hole, so a sparse file costs its data, not its length.
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL) return fail(os_error("seek " + source.string(), errno));
      data = at;  // no extent map here: copy the rest as data
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    if (hole > size) hole = size;
    if (auto copied = copy_range(in, out, data, hole); !copied) return copied;
    at = hole;
  }
  if (::ftruncate(out, size) != 0) return fail(os_error("size " + destination.string(), errno));
  if (::close(out_closer.fd) != 0) {
    out_closer.fd = -1;
    return fail(os_error("close " + destination.string(), errno));
  }
  out_closer.fd = -1;
  return {};
}

}  // namespace tarvo::platform
