#include "plugin/skill/global_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

// The zip container is read by minizip, which hands over each entry's raw name bytes with their stored
// length (so a NUL inside a name is seen), the declared sizes and the external attributes with the
// host that made them; the data is streamed through its inflater to disk.

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxNameBytes = 65535;  // the name length field is 16 bits

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }
Error fs_error(const std::error_code& ec) { return Error(ec.message()); }
Error zip_error(int code) { return Error("minizip error " + std::to_string(code)); }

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

struct Zip {
  unzFile file = nullptr;
  explicit Zip(unzFile f) : file(f) {}
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;
  ~Zip() {
    if (file) unzClose(file);
  }
};

struct Entry {
  std::string name;
  unz_file_info64 info{};
};

Result<Entry> current_entry(unzFile zip, std::vector<char>& name_buffer) {
  Entry entry;
  const int rc = unzGetCurrentFileInfo64(zip, &entry.info, name_buffer.data(), name_buffer.size(), nullptr, 0,
                                         nullptr, 0);
  if (rc != UNZ_OK) return fail(zip_error(rc));
  const auto length = std::min<std::size_t>(entry.info.size_filename, name_buffer.size());
  entry.name.assign(name_buffer.data(), length);
  return entry;
}

bool is_unix_symlink(const Entry& entry) {
  constexpr unsigned long kUnixHost = 3;
  if (((entry.info.version >> 8) & 0xFF) != kUnixHost) return false;
  const auto mode = static_cast<std::uint32_t>(entry.info.external_fa >> 16);
  return (mode & 0xF000) == 0xA000;
}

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

enum class CopyOutcome { ok, size_changed };

// Streams the open entry's data into `out`. The inflater stops at the declared size, so data longer than
// declared shows as a checksum mismatch, and shorter as fewer bytes; a stored entry's two sizes must agree.
Result<CopyOutcome> copy_entry(unzFile zip, const Entry& entry, int out, std::vector<char>& buffer) {
  std::uint64_t written = 0;
  for (;;) {
    const int got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got < 0) return fail(zip_error(got).context("inflate"));
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    if (auto st = write_all(out, buffer.data(), static_cast<std::size_t>(got)); !st) return fail(st.error());
  }
  if (written != entry.info.uncompressed_size) return CopyOutcome::size_changed;
  if (entry.info.compression_method == 0 && entry.info.compressed_size != entry.info.uncompressed_size)
    return CopyOutcome::size_changed;
  return CopyOutcome::ok;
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

  {
    // The file's own failure (missing, unreadable) before the reader's "not a zip".
    Fd probe(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) return fail(os_error(errno).context("open zip '" + zip_path.string() + "'"));
  }
  Zip zip(unzOpen64(zip_path.c_str()));
  if (!zip.file) return fail("open global skills zip");

  std::vector<char> name_buffer(kMaxNameBytes + 1);
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  int step = unzGoToFirstFile(zip.file);
  for (; step == UNZ_OK; step = unzGoToNextFile(zip.file)) {
    auto read = current_entry(zip.file, name_buffer);
    if (!read) return fail(read.error().context("read zip entry"));
    const Entry& entry = *read;
    if (!is_safe_zip_entry_name(entry.name)) return fail("unsafe zip entry: " + entry.name);
    if (is_unix_symlink(entry)) return fail("unsafe zip entry symlink: " + entry.name);
    const std::uint64_t size = entry.info.uncompressed_size;
    if (size > UINT64_MAX - total) return fail("global skills zip size overflow");
    total += size;
    if (total > kGlobalSkillsZipLimit) return fail("global skills zip exceeds 50MB extraction limit");
    if (entry.info.flag & 0x0001) return fail(Error("encrypted entries are not supported").context("read zip entry"));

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
    if (const int rc = unzOpenCurrentFile(zip.file); rc != UNZ_OK)
      return fail(zip_error(rc).context("read zip entry"));
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) {
      (void)unzCloseCurrentFile(zip.file);
      return fail(os_error(errno).context("create extracted file '" + target.string() + "'"));
    }
    auto copied = copy_entry(zip.file, entry, out.fd, buffer);
    const int closed = unzCloseCurrentFile(zip.file);  // UNZ_CRCERROR once the whole entry was read
    if (!copied) return fail(copied.error().context("extract zip file '" + target.string() + "'"));
    if (::close(out.release()) != 0)
      return fail(os_error(errno).context("extract zip file '" + target.string() + "'"));
    if (*copied == CopyOutcome::size_changed) return fail("zip entry size changed while extracting: " + entry.name);
    if (closed == UNZ_CRCERROR)
      return fail(Error("crc mismatch").context("extract zip file '" + target.string() + "'"));
    if (closed != UNZ_OK) return fail(zip_error(closed).context("extract zip file '" + target.string() + "'"));
  }
  if (step != UNZ_END_OF_LIST_OF_FILE) return fail(zip_error(step).context("read zip entry"));
  return {};
}

Result<std::optional<fs::path>> locate_skill_md(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fs_error(ec).context("read prepared dir '" + dir.string() + "'"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || kind) continue;
    if (fs::is_regular_file(it->path() / "SKILL.md", kind)) return std::optional<fs::path>(it->path());
  }
  if (ec) return fail(fs_error(ec).context("iterate '" + dir.string() + "'"));
  return std::optional<fs::path>();
}

Result<fs::path> locate_skill_root(const fs::path& dir, const std::string& skill_id) {
  std::error_code ec;
  if (fs::exists(dir / "SKILL.md", ec)) return dir;
  auto found = locate_skill_md(dir);
  if (!found) return fail(found.error());
  if (!*found) return fail("skill package '" + skill_id + "' missing SKILL.md after extraction");
  return **found;
}

}  // namespace tarvo::plugin::skill
