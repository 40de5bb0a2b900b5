#include "storage/skill_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "platform/files.h"
#include "plugin/skill/frontmatter.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRatioFloor = 1048576;

// ---- the central directory, for the names and the sizes the archive declares ----

struct DeclaredEntry {
  std::string name;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

class RandomFile {
 public:
  explicit RandomFile(const fs::path& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) {
    if (offset > size_ || n > size_ - offset) return false;
    out.resize(n);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

Result<std::vector<DeclaredEntry>> read_central_directory(const fs::path& path) {
  RandomFile file(path);
  if (!file.ok()) return fail(Error("cannot open archive file"));
  const std::uint64_t size = file.size();
  if (size < 22) return fail(Error("not a zip archive: too short"));
  std::vector<unsigned char> tail;
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  if (!file.read(size - tail_len, tail_len, tail)) return fail(Error("cannot read archive file"));
  std::optional<std::size_t> eocd;
  for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (u32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return fail(Error("not a zip archive: no end of central directory"));
  const unsigned char* e = &tail[*eocd];
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  const std::uint64_t eocd_pos = size - tail_len + *eocd;
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd_pos >= 20) {
    std::vector<unsigned char> loc;
    if (file.read(eocd_pos - 20, 20, loc) && u32(loc.data()) == 0x07064b50) {
      std::vector<unsigned char> rec;
      if (!file.read(u64(loc.data() + 8), 56, rec) || u32(rec.data()) != 0x06064b50)
        return fail(Error("damaged zip64 end of central directory"));
      count = u64(rec.data() + 32);
      cd_size = u64(rec.data() + 40);
      cd_offset = u64(rec.data() + 48);
    }
  }
  if (cd_offset > size || cd_size > size - cd_offset)
    return fail(Error("central directory outside the archive"));
  std::vector<unsigned char> cd;
  if (!file.read(cd_offset, static_cast<std::size_t>(cd_size), cd))
    return fail(Error("cannot read central directory"));

  std::vector<DeclaredEntry> out;
  std::size_t pos = 0;
  while (pos + 46 <= cd.size() && u32(&cd[pos]) == 0x02014b50) {
    const unsigned char* h = &cd[pos];
    DeclaredEntry entry;
    entry.compressed = u32(h + 20);
    entry.uncompressed = u32(h + 24);
    const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size())
      return fail(Error("truncated central directory"));
    entry.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // zip64: the extra field holds the sizes that do not fit in 32 bits, in this order.
    const unsigned char* extra = h + 46 + name_len;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = u16(extra + x), len = u16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        std::size_t at = x + 4;
        if (entry.uncompressed == 0xFFFFFFFF && at + 8 <= x + 4 + len) {
          entry.uncompressed = u64(extra + at);
          at += 8;
        }
        if (entry.compressed == 0xFFFFFFFF && at + 8 <= x + 4 + len) entry.compressed = u64(extra + at);
      }
      x += 4 + len;
    }
    out.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  if (out.size() != count) return fail(Error("central directory entry count mismatch"));
  return out;
}

// ---- libarchive for the entries' bytes ----

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Result<ArchivePtr> open_zip(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error("out of memory").context("open zip"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kSkillArchiveCopyBuffer) != ARCHIVE_OK)
    return fail(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable")
                    .context("open zip"));
  return a;
}

Error archive_error(archive* a, const char* context) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "archive read error").context(context);
}

std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

bool is_folder_name(std::string_view name) { return !name.empty() && name.back() == '/'; }

Status make_dirs(const fs::path& dir, const char* context) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()).context(context));
  if (!fs::is_directory(dir, ec)) return fail(platform::os_error(ENOTDIR).context(context));
  return {};
}

Status check_declared(const DeclaredEntry& entry, const SkillArchiveLimits& limits,
                      std::uint64_t& declared_total) {
  if (entry.uncompressed > limits.max_file_bytes)
    return fail("skill archive entry exceeds the file size limit");
  if (entry.uncompressed > UINT64_MAX - declared_total) return fail("skill archive unpacked size overflow");
  declared_total += entry.uncompressed;
  if (declared_total > limits.max_total_bytes) return fail("skill archive exceeds the unpacked size limit");
  if (entry.uncompressed >= kRatioFloor) {
    const std::uint64_t compressed = entry.compressed == 0 ? 1 : entry.compressed;
    const bool product_fits =
        limits.max_compression_ratio == 0 || compressed <= UINT64_MAX / limits.max_compression_ratio;
    if (product_fits && compressed * limits.max_compression_ratio < entry.uncompressed)
      return fail("skill archive entry exceeds the compression ratio limit");
  }
  return {};
}

}  // namespace

Status copy_skill_archive_entry(const SkillEntryReader& reader, platform::File& destination,
                                std::uint64_t max_file_bytes, std::uint64_t max_total_bytes,
                                std::uint64_t& running_total) {
  std::vector<char> buffer(kSkillArchiveCopyBuffer);
  std::uint64_t entry_bytes = 0;
  for (;;) {
    auto n = reader(std::span<char>(buffer.data(), buffer.size()));
    if (!n) return fail(n.error().context("extract file"));
    if (*n == 0) return {};
    if (*n > UINT64_MAX - entry_bytes) return fail("skill archive entry size overflow");
    entry_bytes += *n;
    if (*n > UINT64_MAX - running_total) return fail("skill archive unpacked size overflow");
    running_total += *n;
    if (entry_bytes > max_file_bytes) return fail("skill archive entry exceeds the file size limit");
    if (running_total > max_total_bytes) return fail("skill archive exceeds the unpacked size limit");
    if (auto st = destination.write_all(std::string_view(buffer.data(), *n)); !st)
      return fail(st.error().context("extract file"));
  }
}

Result<ExtractedSkill> extract_skill_archive(const fs::path& archive_path,
                                             const std::optional<SkillArchiveLimits>& limits,
                                             const fs::path& staging) {
  auto declared = read_central_directory(archive_path);
  if (!declared) return fail(declared.error().context("open zip"));
  auto zip = open_zip(archive_path);
  if (!zip) return fail(zip.error());
  if (limits && declared->size() > limits->max_entries) return fail("skill archive has too many entries");
  if (auto st = make_dirs(staging, "mkdir tmp_root"); !st) return fail(st.error());

  // Pass 1: declared sizes, safe names, and where SKILL.md lies.
  bool at_root = false;
  std::optional<std::string> folder;
  std::uint64_t declared_total = 0;
  for (const auto& entry : *declared) {
    if (is_folder_name(entry.name)) continue;
    if (limits)
      if (auto st = check_declared(entry, *limits, declared_total); !st) return fail(st.error());
    auto rel = normalize_relative_path(entry.name);
    if (!rel) return fail(rel.error());
    std::vector<std::string> parts;
    for (const auto& p : *rel) parts.push_back(p.string());
    if (parts.size() == 1 && parts[0] == "SKILL.md") at_root = true;
    if (parts.size() == 2 && parts[1] == "SKILL.md") folder = parts[0];
  }
  if (!at_root && !folder) return fail("SKILL.md not found at root or one-level subdirectory");

  const fs::path skill_dir = staging / "skill";
  if (auto st = make_dirs(skill_dir, "mkdir skill_dir"); !st) return fail(st.error());

  // Pass 2: only the chosen folder's files, under the actual-byte limits.
  std::uint64_t written_total = 0;
  archive* a = zip->get();
  for (;;) {
    archive_entry* header = nullptr;
    int rc = archive_read_next_header(a, &header);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error(a, "zip entry"));
    std::string name = entry_name(header);
    if (is_folder_name(name) || archive_entry_filetype(header) == AE_IFDIR) continue;
    auto rel = normalize_relative_path(name);
    if (!rel) return fail(rel.error());
    fs::path target_rel;
    if (at_root) {
      target_rel = *rel;
    } else {
      auto it = rel->begin();
      if (it == rel->end() || it->string() != *folder) continue;
      for (++it; it != rel->end(); ++it) target_rel /= *it;
    }
    if (target_rel.empty()) continue;
    const fs::path destination = skill_dir / target_rel;
    if (auto st = make_dirs(destination.parent_path(), "mkdir parent"); !st) return fail(st.error());
    auto out = platform::File::create_truncate(destination);
    if (!out) return fail(out.error().context("create file"));
    SkillEntryReader reader = [a](std::span<char> buf) -> Result<std::size_t> {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return fail(Error(archive_error_string(a) ? archive_error_string(a) : "archive read error"));
      return static_cast<std::size_t>(n);
    };
    if (limits) {
      if (auto st = copy_skill_archive_entry(reader, *out, limits->max_file_bytes, limits->max_total_bytes,
                                             written_total);
          !st)
        return fail(st.error());
    } else {
      if (auto st = copy_skill_archive_entry(reader, *out, UINT64_MAX, UINT64_MAX, written_total); !st) {
        if (st.error().message() == "extract file") return fail(st.error());
        return fail(Error(st.error().message()).context("extract file"));
      }
    }
  }

  const fs::path skill_md = skill_dir / "SKILL.md";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(skill_md, ec))) return fail("SKILL.md missing in archive");
  auto text = read_text_file(skill_md);
  if (!text) return fail(text.error().context("read SKILL.md"));
  ExtractedSkill result;
  result.skill_dir = skill_dir;
  if (auto doc = plugin::skill::parse_skill_frontmatter(*text)) {
    result.name = doc->frontmatter.name;
  } else {
    result.name = at_root ? "unknown" : *folder;
  }
  return result;
}

}  // namespace tarvo::storage
