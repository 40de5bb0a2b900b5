/*
 * Unpacks a runtime archive entry by entry through libarchive and writes the record that marks a
 * version folder as installed. For each entry the name is reduced to a path under the root and
 * checked against the real file system before the tar or zip loop creates anything for it. The
 * first failure ends the extraction and leaves what was already laid, so the caller must discard
 * the destination. Later entries depend on earlier ones, because a tar link is copied from a file
 * that must already be there.
 */
#include "runtime/managed_runtimes/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "platform/files.h"
#include "platform/unpacked_tree.h"
#include "storage/path_confinement.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes the archive, so an early return needs no clean-up of its own.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

constexpr std::size_t kCopyBuffer = 1 << 16;

RuntimeInstallError io(std::string t) { return RuntimeInstallError::io(std::move(t)); }
RuntimeInstallError bad(std::string t) { return RuntimeInstallError::invalid_path(std::move(t)); }

// libarchive may have no text for a failure, and building a string from a null pointer is
// undefined, hence the fallback.
std::string archive_message(archive* a) {
  const char* m = archive_error_string(a);
  return m ? m : "archive read error";
}

tl::expected<void, RuntimeInstallError> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return tl::unexpected(io(ec.message()));
  return {};
}

// Streams the current entry's data into `target`, replacing what is there.
tl::expected<void, RuntimeInstallError> write_entry_file(archive* a, const fs::path& target, mode_t mode) {
  ::unlink(target.c_str());
  // The file starts as 0600 and gets its final mode through the descriptor at the end. That way
  // the umask does not narrow the mode, and a read-only entry can still be filled. The unlink
  // before it makes this a new file instead of a write through a link or into a shared inode.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(io("failed to unpack `" + target.string() + "`: " + std::strerror(errno)));
  const void* buf;
  size_t size;
  la_int64_t offset;
  // The file position after the last block. Sparse entries arrive as blocks with gaps: after 4096
  // bytes at offset 0, a block at offset 65536 differs from written_to (4096), so the code seeks
  // and leaves a hole.
  la_int64_t written_to = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // libarchive codes grow more negative with severity, so this stops on failed and fatal reads
    // while a warning still delivers its data.
    if (rc < ARCHIVE_WARN) {
      ::close(fd);
      return tl::unexpected(io(archive_message(a)));
    }
    if (offset != written_to && ::lseek(fd, offset, SEEK_SET) < 0) break;
    if (const int e = platform::write_fully(fd, std::string_view(static_cast<const char*>(buf), size));
        e != 0) {
      ::close(fd);
      return tl::unexpected(io("failed to unpack `" + target.string() + "`: " + std::strerror(e)));
    }
    written_to = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd, written_to) != 0 || ::fchmod(fd, mode) != 0 || ::close(fd) != 0)
    return tl::unexpected(io("failed to unpack `" + target.string() + "`: " + std::strerror(errno)));
  return {};
}

// Replaces a symlink by a copy of the file it names, resolved from the link's own folder:
// "node/bin/x" pointing to "../lib/x.js" becomes a copy of "node/lib/x.js". The target must come
// earlier in the archive and be a regular file; a missing target or a folder makes copy_file fail,
// and with it the extraction.
tl::expected<void, RuntimeInstallError> materialise_link(const fs::path& root, const fs::path& link,
                                                        const char* raw_target) {
  if (raw_target == nullptr || *raw_target == '\0')
    return tl::unexpected(bad("archive symlink has no target: " + link.string()));
  const std::string t(raw_target);
  // A backslash counts as a root as well, so the rule is the same whichever system the archive was
  // made on.
  if (!t.empty() && (t.front() == '/' || t.front() == '\\'))
    return tl::unexpected(bad("archive symlink target is absolute: " + link.string() + " -> " + t));
  const fs::path folder = link.parent_path();
  if (folder.empty()) return tl::unexpected(bad(link.string()));
  // A colon in any component is refused, which covers drive prefixes such as "c:".
  for (const auto& part : fs::path(t))
    if (part.string().find(':') != std::string::npos)
      return tl::unexpected(bad("archive symlink target is unsafe: " + link.string() + " -> " + t));
  // Where the target leads through what is laid already, not only by its text.
  std::error_code real_ec;
  // canonical needs an existing root, so the destination has to be created before extraction;
  // otherwise every link is refused as unsafe.
  const fs::path real_root = fs::canonical(root, real_ec);
  if (real_ec || !platform::link_stays_within(real_root, link.lexically_relative(root), fs::path(t)))
    return tl::unexpected(bad("archive symlink target is unsafe: " + link.string() + " -> " + t));
  if (auto r = ensure_inside_extraction_root(root, folder / t); !r) return r;
  if (auto r = make_dirs(folder); !r) return r;
  std::error_code ec;
  // Clears an earlier entry of the same name, so the copy does not write through it. The result is
  // not looked at, because copy_file sets ec afresh.
  fs::remove(link, ec);
  fs::copy_file(folder / t, link, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(io(ec.message()));
  return {};
}

// One entry's header, its name and where it lands: refused when the name is unsafe or leads out of the root.
struct EntryHeader {
  // Owned by the archive and reused by the next header read, so it must not be kept beyond one
  // loop step.
  archive_entry* entry = nullptr;
  std::string name;
  fs::path target;
};

// The next entry of the archive, or nullopt at its end.
tl::expected<std::optional<EntryHeader>, RuntimeInstallError> next_entry(archive* a, const fs::path& root) {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  if (rc < ARCHIVE_WARN) return tl::unexpected(io(archive_message(a)));
  // The UTF-8 form is null when the stored name cannot be converted; the raw name is then tried
  // before giving up.
  const char* raw = archive_entry_pathname_utf8(e);
  if (raw == nullptr) raw = archive_entry_pathname(e);
  if (raw == nullptr) return tl::unexpected(io("archive entry path is not valid text"));
  EntryHeader h{e, raw, {}};
  // Names are checked before the type is known, so an unsafe name fails the whole archive even on
  // an entry that the loops would skip.
  auto target = sanitize_archive_entry_path(root, h.name);
  if (!target) return tl::unexpected(bad("unsafe archive entry path: " + h.name));
  if (auto r = ensure_inside_extraction_root(root, *target); !r) return tl::unexpected(r.error());
  h.target = std::move(*target);
  return h;
}

// Lays folders, regular files and copies of symlinks until the archive ends.
tl::expected<void, RuntimeInstallError> extract_tar(archive* a, const fs::path& root) {
  for (;;) {
    auto next = next_entry(a, root);
    if (!next) return tl::unexpected(next.error());
    if (!*next) return {};
    archive_entry* e = (*next)->entry;
    const fs::path* target = &(*next)->target;
    if (archive_entry_hardlink(e) != nullptr) continue;  // hard links are skipped
    switch (archive_entry_filetype(e)) {
      case AE_IFLNK:
        if (auto r = materialise_link(root, *target, archive_entry_symlink(e)); !r) return r;
        break;
      case AE_IFDIR:
        if (auto r = make_dirs(*target); !r) return r;
        break;
      case AE_IFREG: {
        // An archive may list a file without listing its folder first, so the parents are made
        // here.
        if (auto r = make_dirs(target->parent_path()); !r) return r;
        // The entry's mode without setuid, setgid or sticky bit and not writable by others (read-only stays).
        if (auto r = write_entry_file(a, *target, archive_entry_perm(e) & 0755); !r) return r;
        // Times are set after the content, since writing would change them again. A missing access
        // time borrows the modification time, and a failure to set them does not fail the install.
        if (archive_entry_mtime_is_set(e)) {
          timespec times[2];
          times[0].tv_sec = archive_entry_atime_is_set(e) ? archive_entry_atime(e) : archive_entry_mtime(e);
          times[0].tv_nsec = 0;
          times[1].tv_sec = archive_entry_mtime(e);
          times[1].tv_nsec = archive_entry_mtime_nsec(e);
          ::utimensat(AT_FDCWD, target->c_str(), times, 0);
        }
        break;
      }
      default:
        break;  // devices, FIFOs and the rest are never laid: skipped
    }
  }
}

tl::expected<void, RuntimeInstallError> extract_zip(archive* a, const fs::path& root) {
  for (;;) {
    auto next = next_entry(a, root);
    if (!next) return tl::unexpected(next.error());
    if (!*next) return {};
    archive_entry* e = (*next)->entry;
    const std::string& name = (*next)->name;
    const fs::path* target = &(*next)->target;
    // Either sign is enough for a folder: the trailing slash of the zip convention or the type in
    // the entry's attributes.
    if (name.ends_with("/") || archive_entry_filetype(e) == AE_IFDIR) {
      if (auto r = make_dirs(*target); !r) return r;
      continue;
    }
    if (auto r = make_dirs(target->parent_path()); !r) return r;
    // Entries made on Unix carry their mode; keep the exec bits, nothing else from the entry.
    mode_t mode = archive_entry_perm(e) & 0755;
    // An entry without permission bits would otherwise lose read access for group and others.
    if (mode == 0) mode = 0644;
    // The owner can read and write every file from a zip, unlike the tar path: 0555 passes the
    // mask unchanged and becomes 0755 here.
    if (auto r = write_entry_file(a, *target, mode | 0600); !r) return r;
  }
}

}  // namespace

// Works on the text alone: "./node//bin/node" becomes root/node/bin/node. Empty and "." components
// are dropped, while "..", a backslash, a leading slash or a drive prefix rejects the name instead
// of being repaired.
std::optional<fs::path> sanitize_archive_entry_path(const fs::path& root, std::string_view name) {
  const std::string trimmed(unicode::trim(name));
  if (trimmed.empty() || trimmed == "." || trimmed.find('\\') != std::string::npos) return std::nullopt;
  if (trimmed.front() == '/') return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  bool first = true;
  // The bound includes size() so that a trailing slash ends in one last empty component: for "a/"
  // start becomes 2, substr(2) is valid and empty, and nothing is added.
  while (start <= trimmed.size()) {
    std::size_t slash = trimmed.find('/', start);
    const std::string comp = trimmed.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (first && comp.size() >= 2 && comp[1] == ':') return std::nullopt;  // a drive prefix
    first = false;
    if (comp == "..") return std::nullopt;
    if (!comp.empty() && comp != ".") rel /= comp;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Names such as "./" leave no component, and the root itself is not accepted as an entry.
  if (rel.empty()) return std::nullopt;
  return root / rel;
}

tl::expected<void, RuntimeInstallError> ensure_inside_extraction_root(const fs::path& root, const fs::path& path) {
  // The shared check: where the path really lands, links and ".." applied, must lie within the root's.
  if (!storage::check_path_text(path.native()) || !storage::confine_to_root(root, path, path.string()))
    return tl::unexpected(bad(path.string()));
  return {};
}

tl::expected<void, RuntimeInstallError> extract_runtime_archive(const fs::path& archive_path, const fs::path& destination) {
  const std::string name = archive_path.filename().string();
  const bool is_tar = name.ends_with(".tar.gz") || name.ends_with(".tgz");
  {
    // Opened once just to report a missing or unreadable archive with the system's own error text.
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(io(std::strerror(errno)));
    ::close(fd);
  }
  ArchivePtr a(archive_read_new());
  // One format alone is enabled, so the file name decides: a zip renamed to ".tgz" fails and is
  // not detected by content.
  if (is_tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBuffer) != ARCHIVE_OK)
    return tl::unexpected(io(archive_message(a.get())));
  return is_tar ? extract_tar(a.get(), destination) : extract_zip(a.get(), destination);
}

// Writes install.json, whose bundleVersion is_current_runtime_install later compares with the
// wanted version.
tl::expected<void, RuntimeInstallError> write_install_record(const ManagedRuntimeLayout& layout, const fs::path& version_dir,
                                                            std::string_view bundle_version) {
  const fs::path record = version_dir / "install.json";
  if (!ensure_inside_runtime_bundle(layout, record)) return tl::unexpected(bad(record.string()));
  const std::string text = install_record_text(resolve_runtime_platform(layout.platform), bundle_version);
  // Lies beside the record, so the move stays within one file system and the record gets its name
  // after the text is written.
  const fs::path tmp = version_dir / "install.json.tmp";
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(io(std::strerror(errno)));
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    ::close(fd);
    if (!ok) return tl::unexpected(io(std::strerror(e)));
  }
  if (auto r = platform::replace_file(tmp, record); !r) return tl::unexpected(io(r.error().message()));
  return {};
}

}  // namespace tarvo::runtime::managed_runtimes
