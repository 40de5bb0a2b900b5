#include "plugin/skill/global_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "plugin/skill/zip_reader.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }
Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(os_error(errno));
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

// Streams the open entry's content into `out`; the reader stops at the declared size.
Result<ZipDataEnd> copy_entry(ZipReader& zip, int out, std::vector<char>& buffer) {
  for (;;) {
    auto got = zip.read(std::span<char>(buffer.data(), buffer.size()));
    if (!got) return fail(got.error());
    if (*got == 0) return zip.end();
    if (auto st = write_all(out, buffer.data(), *got); !st) return fail(st.error());
  }
}

Status make_dirs(const fs::path& dir, const std::string& message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fs_error(ec).context(message));
  if (!fs::is_directory(dir, ec)) return fail(Error("not a directory").context(message));
  return {};
}

}  // namespace

bool is_safe_zip_entry_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;  // a root, or a UNC prefix
  // A drive prefix: "C:" and anything after it.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status extract_global_skills_zip(const fs::path& zip_path, const fs::path& output_dir) {
  std::error_code ec;
  const auto existing = fs::symlink_status(output_dir, ec);
  if (!ec && fs::exists(existing)) {
    if (!fs::is_directory(existing))
      return fail(Error("not a directory").context("clear output dir '" + output_dir.string() + "'"));
    fs::remove_all(output_dir, ec);
    if (ec) return fail(fs_error(ec).context("clear output dir '" + output_dir.string() + "'"));
  }
  if (auto st = make_dirs(output_dir, "create output dir '" + output_dir.string() + "'"); !st) return st;

  auto opened = ZipReader::open(zip_path);
  if (!opened) {
    // The file's own failure (missing, unreadable) before the reader's "not a zip".
    if (opened.error().os_code()) return fail(opened.error().context("open zip '" + zip_path.string() + "'"));
    return fail(opened.error().context("open global skills zip"));
  }
  ZipReader& zip = **opened;

  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < zip.entry_count(); ++index) {
    auto read = zip.next();
    if (!read) return fail(read.error().context("read zip entry"));
    const ZipEntry& entry = *read;
    if (!is_safe_zip_entry_name(entry.name)) return fail("unsafe zip entry: " + entry.name);
    if (entry.is_unix_symlink()) return fail("unsafe zip entry symlink: " + entry.name);
    const std::uint64_t size = entry.uncompressed_size;
    if (size > UINT64_MAX - total) return fail("global skills zip size overflow");
    total += size;
    if (total > kGlobalSkillsZipLimit) return fail("global skills zip exceeds 50MB extraction limit");

    std::string relative = entry.name;
    for (char& c : relative)
      if (c == '\\') c = '/';
    const fs::path target = (output_dir / relative).lexically_normal();
    const char last = entry.name.empty() ? '\0' : entry.name.back();
    if (last == '/' || last == '\\') {
      if (auto st = make_dirs(target, "create zip dir '" + target.string() + "'"); !st) return st;
      continue;
    }
    if (target.has_parent_path()) {
      const fs::path parent = target.parent_path();
      if (auto st = make_dirs(parent, "create zip parent '" + parent.string() + "'"); !st) return st;
    }
    // A local header that contradicts the central directory is refused here, before any byte is written.
    if (auto st = zip.open_data(); !st) return fail(st.error().context("read zip entry"));
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return fail(os_error(errno).context("create extracted file '" + target.string() + "'"));
    auto copied = copy_entry(zip, out.fd, buffer);
    if (!copied) return fail(copied.error().context("extract zip file '" + target.string() + "'"));
    if (::close(out.release()) != 0)
      return fail(os_error(errno).context("extract zip file '" + target.string() + "'"));
    if (*copied == ZipDataEnd::size_mismatch) return fail("zip entry size changed while extracting: " + entry.name);
    if (*copied == ZipDataEnd::checksum_mismatch)
      return fail(Error("crc mismatch").context("extract zip file '" + target.string() + "'"));
  }
  return {};
}

}  // namespace tarvo::plugin::skill
