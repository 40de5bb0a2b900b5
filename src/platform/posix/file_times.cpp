/*
 * Reads a path's kind, size and times through statx, or its write time alone through the standard
 * library, and hands the times out as system_clock time points.
 */
#include "platform/file_times.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvo::platform {
namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace

Result<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) {
    // Saved first, because strerror may change errno.
    const int code = errno;
    return fail(Error::os(std::strerror(code), code));
  }
  FileTimes out;
  out.is_directory = S_ISDIR(st.stx_mode);
  out.size = st.stx_size;
  out.modified = to_time_point(st.stx_mtime);
  // Not every file system records a creation time; the returned mask tells whether stx_btime was
  // filled in.
  if ((st.stx_mask & STATX_BTIME) != 0) out.created = to_time_point(st.stx_btime);
  return out;
}

std::optional<std::chrono::system_clock::time_point> last_write_time(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // file_clock may count from another epoch, so to_sys converts the value before the cast adjusts
  // its tick.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written));
}

}  // namespace tarvo::platform
