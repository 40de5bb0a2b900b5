#include "plugin/skill/global_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

// The zip container is read here (central directory, local headers) and the entry data inflated with
// zlib, so that the checks see exactly what the archive stores: the raw name bytes (a NUL included), the
// declared sizes and the Unix mode bits of the external attributes.

constexpr std::size_t kChunk = 256 * 1024;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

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

bool read_at(int fd, std::uint64_t offset, std::size_t n, unsigned char* out) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

struct CentralEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t external = 0;
  std::uint64_t local_offset = 0;
};

Result<std::vector<CentralEntry>> read_central_directory(int fd, std::uint64_t size) {
  if (size < 22) return fail("not a zip archive: too short");
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::vector<unsigned char> tail(tail_len);
  if (!read_at(fd, size - tail_len, tail_len, tail.data())) return fail("cannot read the archive");
  std::optional<std::size_t> eocd;
  for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (u32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return fail("not a zip archive: no end of central directory");
  const unsigned char* e = &tail[*eocd];
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  const std::uint64_t eocd_pos = size - tail_len + *eocd;
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd_pos >= 20) {
    unsigned char loc[20];
    if (read_at(fd, eocd_pos - 20, 20, loc) && u32(loc) == 0x07064b50) {
      unsigned char rec[56];
      if (!read_at(fd, u64(loc + 8), 56, rec) || u32(rec) != 0x06064b50)
        return fail("damaged zip64 end of central directory");
      count = u64(rec + 32);
      cd_size = u64(rec + 40);
      cd_offset = u64(rec + 48);
    }
  }
  if (cd_offset > size || cd_size > size - cd_offset) return fail("central directory outside the archive");
  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (cd_size && !read_at(fd, cd_offset, cd.size(), cd.data())) return fail("cannot read the central directory");

  std::vector<CentralEntry> out;
  std::size_t pos = 0;
  while (out.size() < count) {
    if (pos + 46 > cd.size() || u32(&cd[pos]) != 0x02014b50) return fail("truncated central directory");
    const unsigned char* h = &cd[pos];
    CentralEntry entry;
    entry.made_by = u16(h + 4);
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc = u32(h + 16);
    entry.compressed = u32(h + 20);
    entry.uncompressed = u32(h + 24);
    const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    entry.external = u32(h + 38);
    entry.local_offset = u32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return fail("truncated central directory");
    entry.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // zip64: the extra field holds, in this order, the values that did not fit in 32 bits.
    const unsigned char* extra = h + 46 + name_len;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = u16(extra + x), len = u16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        std::size_t at = x + 4;
        const std::size_t end = x + 4 + len;
        if (entry.uncompressed == 0xFFFFFFFF && at + 8 <= end) entry.uncompressed = u64(extra + at), at += 8;
        if (entry.compressed == 0xFFFFFFFF && at + 8 <= end) entry.compressed = u64(extra + at), at += 8;
        if (entry.local_offset == 0xFFFFFFFF && at + 8 <= end) entry.local_offset = u64(extra + at);
      }
      x += 4 + len;
    }
    out.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// Where the entry's data begins, after its local header; fails for what this reader cannot read.
Result<std::uint64_t> open_entry(int fd, std::uint64_t size, const CentralEntry& entry) {
  if (entry.flags & 0x0001) return fail("encrypted entries are not supported");
  if (entry.method != 0 && entry.method != 8)
    return fail("unsupported compression method " + std::to_string(entry.method));
  unsigned char local[30];
  if (entry.local_offset > size || !read_at(fd, entry.local_offset, 30, local) || u32(local) != 0x04034b50)
    return fail("bad local file header");
  const std::uint64_t data = entry.local_offset + 30 + u16(local + 26) + u16(local + 28);
  if (data > size || entry.compressed > size - data) return fail("entry data outside the archive");
  return data;
}

bool is_unix_symlink(const CentralEntry& entry) {
  constexpr std::uint16_t kUnixHost = 3;
  if ((entry.made_by >> 8) != kUnixHost) return false;
  const std::uint32_t mode = entry.external >> 16;
  return (mode & 0xF000) == 0xA000;
}

Status write_all(int fd, const unsigned char* data, std::size_t n) {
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

// The read and inflate buffers of one extraction, allocated once and left uninitialised.
struct Buffers {
  std::unique_ptr<unsigned char[]> in{new unsigned char[kChunk]};
  std::unique_ptr<unsigned char[]> plain{new unsigned char[kChunk]};
};

// Streams the entry's data into `out`; stops early once more than the declared size came out.
Result<CopyOutcome> copy_entry(int zip_fd, std::uint64_t data_offset, const CentralEntry& entry, int out,
                               Buffers& buffers) {
  unsigned char* in = buffers.in.get();
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto emit = [&](const unsigned char* p, std::size_t n) -> Result<bool> {
    written += n;
    if (written > entry.uncompressed) return false;
    crc = crc32(crc, p, static_cast<uInt>(n));
    if (auto st = write_all(out, p, n); !st) return fail(st.error());
    return true;
  };
  std::uint64_t left = entry.compressed;
  std::uint64_t at = data_offset;
  if (entry.method == 0) {
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      if (!read_at(zip_fd, at, n, in)) return fail("truncated entry data");
      auto kept = emit(in, n);
      if (!kept) return fail(kept.error());
      if (!*kept) return CopyOutcome::size_changed;
      at += n;
      left -= n;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflate init failed");
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    unsigned char* plain = buffers.plain.get();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (left == 0) return fail("truncated deflate data");
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (!read_at(zip_fd, at, n, in)) return fail("truncated entry data");
        at += n;
        left -= n;
        z.next_in = in;
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = plain;
      z.avail_out = static_cast<uInt>(kChunk);
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return fail(std::string("invalid deflate data: ") + (z.msg ? z.msg : "error"));
      const std::size_t produced = kChunk - z.avail_out;
      if (produced) {
        auto kept = emit(plain, produced);
        if (!kept) return fail(kept.error());
        if (!*kept) return CopyOutcome::size_changed;
      }
    }
  }
  if (written != entry.uncompressed) return CopyOutcome::size_changed;
  if (crc != entry.crc) return fail("crc mismatch");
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

  Fd zip(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (zip.fd < 0) return fail(os_error(errno).context("open zip '" + zip_path.string() + "'"));
  struct stat info {};
  if (::fstat(zip.fd, &info) != 0) return fail(os_error(errno).context("open zip '" + zip_path.string() + "'"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  auto entries = read_central_directory(zip.fd, size);
  if (!entries) return fail(entries.error().context("open global skills zip"));

  std::uint64_t total = 0;
  Buffers buffers;
  for (const CentralEntry& entry : *entries) {
    auto data = open_entry(zip.fd, size, entry);
    if (!data) return fail(data.error().context("read zip entry"));
    if (!is_safe_zip_entry_name(entry.name)) return fail("unsafe zip entry: " + entry.name);
    if (is_unix_symlink(entry)) return fail("unsafe zip entry symlink: " + entry.name);
    if (entry.uncompressed > UINT64_MAX - total) return fail("global skills zip size overflow");
    total += entry.uncompressed;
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
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return fail(os_error(errno).context("create extracted file '" + target.string() + "'"));
    auto copied = copy_entry(zip.fd, *data, entry, out.fd, buffers);
    if (!copied) return fail(copied.error().context("extract zip file '" + target.string() + "'"));
    if (::close(out.release()) != 0)
      return fail(os_error(errno).context("extract zip file '" + target.string() + "'"));
    if (*copied == CopyOutcome::size_changed) return fail("zip entry size changed while extracting: " + entry.name);
  }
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
