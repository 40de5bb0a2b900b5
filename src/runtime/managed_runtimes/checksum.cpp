#include "runtime/managed_runtimes/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/sha256.h"

namespace tarvo::runtime::managed_runtimes {

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

tl::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string("checksum io error: ") + std::strerror(errno));
  Sha256 hasher;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return tl::unexpected(std::string("checksum io error: ") + std::strerror(e));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

tl::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  if (!is_sha256_hex(expected)) return tl::unexpected("invalid expected sha256 checksum: " + std::string(expected));
  auto digest = sha256_file_hex(path);
  if (!digest) return tl::unexpected(digest.error());
  std::string lower(expected);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (*digest != lower) return tl::unexpected("checksum mismatch: expected " + std::string(expected) + ", got " + *digest);
  return {};
}

}  // namespace tarvo::runtime::managed_runtimes
