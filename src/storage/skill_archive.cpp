/*
 * Packs a skill's folder into a zip file through libarchive. pack_skill_archive first has
 * validate_skill_archive_root list, check and sort the files, so a bad name is refused before the
 * archive is created. It then writes them one by one into a stream that ArchiveWriter frees on
 * every way out. Order, mode and date are fixed, so they do not depend on how the file system
 * lists the folder or on the sources' own modes and times.
 */
#include "storage/skill_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "common/file_name.h"
#include "platform/files.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;

bool copy_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Applied to folder names as well, so a skipped folder takes its whole content with it.
bool skipped_name(const std::string& name) {
  return name == "__MACOSX" || name == ".DS_Store" || name.starts_with(".") || is_cloud_sync_copy_name(name);
}

Status walk(const fs::path& root, const fs::path& folder, std::vector<SkillArchiveFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return fail("read dir " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("read dir entry " + folder.string() + ": " + ec.message());
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (skipped_name(name)) continue;
    auto status = it->symlink_status(ec);
    if (ec) return fail("stat " + path.string() + ": " + ec.message());
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto s = walk(root, path, out); !s) return s;
      continue;
    }
    // Relative to root, not to the folder being listed, so a file in a subfolder gives "docs/a.md"
    // and not "a.md".
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty() || rel.is_absolute()) return fail("entry under root");
    std::string text;
    for (const auto& part : rel) {
      const std::string component = part.string();
      // One invalid name fails the whole listing instead of silently leaving a file out.
      if (auto valid = validate_file_name(component); !valid)
        return fail("unsafe path component '" + component + "' in " + rel.string() + ": " +
                    valid.error().message());
      if (!text.empty()) text += '/';
      text += component;
    }
    out.push_back({std::move(text), path});
  }
  // A failed increment makes the iterator equal to end, so without this check a listing that broke
  // off would pass as complete.
  if (ec) return fail("read dir " + folder.string() + ": " + ec.message());
  return {};
}

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    // "a/b" gives "a" and "b". When no slash is left, npos - start is at least the remaining
    // length, and substr stops at the end of the text.
    out.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// 1980-01-01 00:00:00 on the local clock: the earliest time a zip entry's DOS date can hold.
time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // Lets mktime work out whether daylight saving time applied. A zip's DOS date is in local time,
  // so local midnight gives the same date whatever the time zone.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct ArchiveWriter {
  archive* a = archive_write_new();
  ~ArchiveWriter() {
    if (a) archive_write_free(a);
  }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive error";
}

}  // namespace

bool is_cloud_sync_copy_name(std::string_view name) {
  for (std::string_view marker : {std::string_view("@conflict:"), std::string_view("@restored:")}) {
    // The last occurrence of a marker counts. "a@conflict:csitem_" plus 24 allowed characters
    // matches; with 23 or 25 of them, or with nothing before the marker, it does not.
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view rest = name.substr(at + marker.size());
    if (!rest.starts_with("csitem_")) continue;
    rest.remove_prefix(7);
    if (rest.size() == 24 && std::all_of(rest.begin(), rest.end(), copy_id_char)) return true;
  }
  return false;
}

Result<std::vector<SkillArchiveFile>> validate_skill_archive_root(const fs::path& skill_dir,
                                                                  std::string_view skill_id) {
  std::error_code ec;
  if (!fs::is_directory(skill_dir, ec)) return fail("source dir does not exist: " + skill_dir.string());
  if (!fs::is_regular_file(skill_dir / "SKILL.md", ec))
    return fail("SKILL.md missing under " + skill_dir.string());
  if (skill_id.empty()) return fail("skill_id is empty");
  std::vector<SkillArchiveFile> files;
  if (auto s = walk(skill_dir, skill_dir, files); !s) return fail(s.error());
  std::sort(files.begin(), files.end(), [](const SkillArchiveFile& a, const SkillArchiveFile& b) {
    // As plain strings "a-b" would come before "a/b", because "-" sorts below "/". Split up, "a"
    // comes before "a-b", so the content of folder "a" goes first.
    return components(a.relative) < components(b.relative);
  });
  return files;
}

Status pack_skill_archive(const fs::path& skill_dir, const fs::path& archive_path,
                          std::string_view skill_id) {
  auto files = validate_skill_archive_root(skill_dir, skill_id);
  if (!files) return fail(files.error());
  std::error_code ec;
  fs::create_directories(archive_path.parent_path(), ec);  // the create below reports a failure

  ArchiveWriter w;
  if (!w.a) return fail("create " + archive_path.string());
  if (archive_write_set_format_zip(w.a) != ARCHIVE_OK ||
      archive_write_set_options(w.a, "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK)
    return fail(Error("create " + archive_path.string(), Error(archive_text(w.a))));
  if (archive_write_open_filename(w.a, archive_path.c_str()) != ARCHIVE_OK)
    return fail(Error("create " + archive_path.string(), Error(archive_text(w.a))));

  const time_t epoch = zip_epoch();
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  std::vector<char> buffer(65536);
  for (const auto& file : *files) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the listing.
    const int fd = ::open(file.absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return fail(Error("read " + file.absolute.string(),
                        Error(std::error_code(errno, std::generic_category()).message())));
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Asking the open descriptor ties the size in the header to the very file that is read below,
    // even if the path has come to name another one.
    if (::fstat(fd, &st) != 0)
      return fail(Error("read " + file.absolute.string(),
                        Error(std::error_code(errno, std::generic_category()).message())));
    archive_entry_clear(entry.get());
    const std::string name = std::string(skill_id) + "/" + file.relative;
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Each entry gets the same mode, so an execute bit on the source is not carried over.
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), epoch, 0);
    // Only ARCHIVE_OK passes; a mere warning from libarchive ends the packing too.
    if (archive_write_header(w.a, entry.get()) != ARCHIVE_OK)
      return fail(Error("write " + name, Error(archive_text(w.a))));
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal can interrupt read before any data arrives; that is no failure, so the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(Error("read " + file.absolute.string(),
                          Error(std::error_code(errno, std::generic_category()).message())));
      if (n == 0) break;
      if (archive_write_data(w.a, buffer.data(), static_cast<std::size_t>(n)) < 0)
        return fail(Error("write " + name, Error(archive_text(w.a))));
    }
    if (archive_write_finish_entry(w.a) != ARCHIVE_OK)
      return fail(Error("write " + name, Error(archive_text(w.a))));
  }
  // Closing writes the zip's central directory, without which the archive is incomplete. It is
  // done here and not left to ArchiveWriter, whose destructor could not report a failure.
  if (archive_write_close(w.a) != ARCHIVE_OK)
    return fail(Error("finish " + archive_path.string(), Error(archive_text(w.a))));
  return {};
}

}  // namespace tarvo::storage
