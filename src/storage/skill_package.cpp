/*
 * Unpacks a skill's zip in two passes through two readers: ZipReader lists what the central
 * directory declares, and libarchive then yields the bytes. The first pass refuses links, unsafe
 * names and declared sizes over the limits, and decides whether the skill lies at the root or in
 * one folder. The second extracts that part into `skill` under the staging folder and counts the
 * real bytes, since declared sizes may be false. The declared list links the passes: it supplies
 * the compressed size from which an entry's ratio limit is computed.
 */
#include "storage/skill_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "platform/files.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/zip_reader.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

// Entries below 1 MiB are exempt from the ratio limit, declared or actual, so a small file that
// packs very well is not refused.
constexpr std::uint64_t kRatioFloor = 1048576;

// ---- the names and the sizes the archive declares, from its central directory ----

struct DeclaredEntry {
  std::string name;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  bool symlink = false;
};

Result<std::vector<DeclaredEntry>> read_declared_entries(const fs::path& path) {
  auto zip = plugin::skill::ZipReader::open(path);
  if (!zip) return fail(zip.error());
  std::vector<DeclaredEntry> out;
  for (std::uint64_t i = 0; i < (*zip)->entry_count(); ++i) {
    auto entry = (*zip)->next();
    if (!entry) return fail(entry.error());
    const bool link = entry->is_unix_symlink();
    out.push_back({std::move(entry->name), entry->uncompressed_size, entry->compressed_size, link});
  }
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

// The UTF-8 form is null when libarchive cannot convert the stored name; the raw bytes are then
// used, and an empty string when those are null too.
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

// The most bytes an entry may produce under the ratio limit: its compressed size (1 when 0; never more
// than the archive itself, which a lying header could claim) times the ratio; nothing when that overflows.
std::optional<std::uint64_t> ratio_bound(std::uint64_t compressed, std::uint64_t archive_size,
                                         std::uint64_t max_ratio) {
  // With a ratio of 1000, a header claiming 5 GB inside a 2000-byte archive is cut to 2000 and
  // allows 2000000 bytes; a compressed size of 0 counts as 1 and allows 1000.
  compressed = std::max<std::uint64_t>(1, std::min(compressed, archive_size));
  if (max_ratio != 0 && compressed > UINT64_MAX / max_ratio) return std::nullopt;
  return compressed * max_ratio;
}

Status check_declared(const DeclaredEntry& entry, const SkillArchiveLimits& limits,
                      std::uint64_t& declared_total) {
  if (entry.uncompressed > limits.max_file_bytes)
    return fail("skill archive entry exceeds the file size limit");
  // `declared_total` carries over from entry to entry; testing the room left before adding keeps
  // the sum from wrapping round to a small, acceptable number.
  if (entry.uncompressed > UINT64_MAX - declared_total) return fail("skill archive unpacked size overflow");
  declared_total += entry.uncompressed;
  if (declared_total > limits.max_total_bytes) return fail("skill archive exceeds the unpacked size limit");
  if (entry.uncompressed >= kRatioFloor) {
    const std::uint64_t compressed = entry.compressed == 0 ? 1 : entry.compressed;
    // A product too large for 64 bits exceeds any declared size, so the entry passes. With a ratio
    // of 1000, 2000000 bytes declared from 1999 compressed are refused (1999000 is less), from
    // 2000 accepted.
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
                                std::uint64_t& running_total, std::optional<std::uint64_t> max_ratio_bytes) {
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
    // The floor delays the refusal: with a bound of 2000 bytes and full 64 KiB chunks, 15 chunks
    // are written and the 16th, which reaches 1048576, fails.
    if (max_ratio_bytes && entry_bytes >= kRatioFloor && entry_bytes > *max_ratio_bytes)
      return fail("skill archive entry exceeds the compression ratio limit");
    if (auto st = destination.write_all(std::string_view(buffer.data(), *n)); !st)
      return fail(st.error().context("extract file"));
  }
}

Result<ExtractedSkill> extract_skill_archive(const fs::path& archive_path,
                                             const std::optional<SkillArchiveLimits>& limits,
                                             const fs::path& staging) {
  auto declared = read_declared_entries(archive_path);
  if (!declared) return fail(declared.error().context("open zip"));
  auto zip = open_zip(archive_path);
  if (!zip) return fail(zip.error());
  // Both readers have opened the archive and the count is checked before staging is created, so
  // these failures leave no folder. Folder entries count too: with a limit of 4096, a 4097th entry
  // refuses the archive.
  if (limits && declared->size() > limits->max_entries) return fail("skill archive has too many entries");
  if (auto st = make_dirs(staging, "mkdir tmp_root"); !st) return fail(st.error());

  // Pass 1: declared sizes, safe names, and where SKILL.md lies.
  bool at_root = false;
  std::optional<std::string> folder;
  std::uint64_t declared_total = 0;
  for (const auto& entry : *declared) {
    // A link would unpack as a file holding its target's name, or point outside the skill: the archive
    // is refused whole, before anything is written.
    if (entry.symlink) return fail("unsafe zip entry symlink: " + entry.name);
    // Folders are never created from their own entries, only as parents of files, so an empty
    // folder does not appear in the result.
    if (is_folder_name(entry.name)) continue;
    if (limits)
      if (auto st = check_declared(entry, *limits, declared_total); !st) return fail(st.error());
    // Checked for files outside the chosen folder as well: one refused name, or one size over a
    // limit, rejects the whole archive.
    auto rel = normalize_relative_path(entry.name);
    if (!rel) return fail(rel.error());
    std::vector<std::string> parts;
    for (const auto& p : *rel) parts.push_back(p.string());
    if (parts.size() == 1 && parts[0] == "SKILL.md") at_root = true;
    // `demo/SKILL.md` sets the folder to `demo`, while `a/b/SKILL.md` has three parts and does not
    // count. With several such folders the last listed wins, and a SKILL.md at the root outranks
    // them all.
    if (parts.size() == 2 && parts[1] == "SKILL.md") folder = parts[0];
  }
  if (!at_root && !folder) return fail("SKILL.md not found at root or one-level subdirectory");

  const fs::path skill_dir = staging / "skill";
  if (auto st = make_dirs(skill_dir, "mkdir skill_dir"); !st) return fail(st.error());

  // Pass 2: only the chosen folder's files, under the actual-byte limits.
  std::error_code size_ec;
  const std::uint64_t archive_size = fs::file_size(archive_path, size_ec);
  std::uint64_t written_total = 0;
  std::size_t ordinal = 0;
  archive* a = zip->get();
  for (;;) {
    archive_entry* header = nullptr;
    int rc = archive_read_next_header(a, &header);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error(a, "zip entry"));
    std::string name = entry_name(header);
    // The compressed size of this entry as the central directory gives it (entries come in its order).
    std::uint64_t compressed = 1;
    // Counts folders and skipped entries too, so it has to advance before any `continue`. The name
    // is compared because both readers must agree on the position; otherwise the first entry of
    // that name is used, and with no match the size stays 1.
    const std::size_t at = ordinal++;
    if (at < declared->size() && (*declared)[at].name == name) {
      compressed = (*declared)[at].compressed;
    } else {
      auto same =
          std::find_if(declared->begin(), declared->end(), [&](const auto& d) { return d.name == name; });
      if (same != declared->end()) compressed = same->compressed;
    }
    // libarchive's own view of the entry is tested as well, since pass 1 judged only what
    // ZipReader reported.
    if (archive_entry_filetype(header) == AE_IFLNK) return fail("unsafe zip entry symlink: " + name);
    if (is_folder_name(name) || archive_entry_filetype(header) == AE_IFDIR) continue;
    auto rel = normalize_relative_path(name);
    if (!rel) return fail(rel.error());
    fs::path target_rel;
    if (at_root) {
      target_rel = *rel;
    } else {
      // `demo/scripts/run.py` becomes `scripts/run.py`. A plain file named `demo` leaves nothing
      // after the folder part and is skipped below.
      auto it = rel->begin();
      if (it == rel->end() || it->string() != *folder) continue;
      for (++it; it != rel->end(); ++it) target_rel /= *it;
    }
    if (target_rel.empty()) continue;
    const fs::path destination = skill_dir / target_rel;
    if (auto st = make_dirs(destination.parent_path(), "mkdir parent"); !st) return fail(st.error());
    auto out = platform::File::create_truncate(destination);
    if (!out) return fail(out.error().context("create file"));
    // Reads from whichever entry the archive handle stands at, so the copy must finish before the
    // next header is read.
    SkillEntryReader reader = [a](std::span<char> buf) -> Result<std::size_t> {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return fail(Error(archive_error_string(a) ? archive_error_string(a) : "archive read error"));
      return static_cast<std::size_t>(n);
    };
    if (limits) {
      const auto ratio_bytes =
          ratio_bound(compressed, size_ec ? UINT64_MAX : archive_size, limits->max_compression_ratio);
      if (auto st = copy_skill_archive_entry(reader, *out, limits->max_file_bytes, limits->max_total_bytes,
                                             written_total, ratio_bytes);
          !st)
        return fail(st.error());
    } else {
      // Nothing can exceed UINT64_MAX, so only read and write errors, already labelled by the
      // copy, and counter overflow can fail; the latter gets its label here.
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
  // Unparsable front matter does not fail the extraction. Without a root SKILL.md, pass 1 has made
  // sure `folder` is set, so it can be dereferenced.
  if (auto doc = plugin::skill::parse_skill_frontmatter(*text)) {
    result.name = doc->frontmatter.name;
  } else {
    result.name = at_root ? "unknown" : *folder;
  }
  return result;
}

}  // namespace tarvo::storage
