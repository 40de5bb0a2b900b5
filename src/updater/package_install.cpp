#include "updater/package_install.h"

#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "platform/unpacked_tree.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplacedMarker = ".replaced-by-update";

Error os_error(const std::string& what, const std::error_code& ec) {
  return Error(what, Error::os(ec.message(), ec.value()));
}

// A relative path whose normal form stays inside its root: no root name, no "..", not empty.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return false;
  const fs::path normal = relative.lexically_normal();
  if (normal.empty()) return false;
  const auto first = normal.begin();
  return *first != "..";
}

// Why an entry would escape the staging folder, empty when it stays inside.
std::string escape_of(archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  const fs::path path(name);
  if (name.empty()) return "an entry without a name";
  if (path.is_absolute() || name.front() == '/') return "the absolute entry name `" + name + "`";
  for (const auto& part : path)
    if (part == "..") return "the entry `" + name + "` climbs out with `..`";
  if (const char* hard = archive_entry_hardlink(entry)) {
    const fs::path target(hard);
    bool climbs = false;
    for (const auto& part : target) climbs = climbs || part == "..";
    if (target.is_absolute() || climbs || !stays_inside(target))
      return "the hard link `" + name + "` points out of the package";
  }
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* raw_target = archive_entry_symlink(entry);
    const fs::path target(raw_target ? raw_target : "");
    if (target.empty() || target.is_absolute() || !stays_inside(path.parent_path() / target))
      return "the link `" + name + "` points out of the package";
  }
  return {};
}

// Why a link entry would lead out once followed through the links already laid, empty when it stays inside:
// each text alone may stay inside while a chain (`s -> .`, then `a -> s/..`) climbs out.
std::string chain_out_of(archive_entry* entry, const fs::path& staging) {
  const std::string name = archive_entry_pathname(entry);
  if (const char* hard = archive_entry_hardlink(entry)) {
    if (!platform::resolve_within(staging, fs::path(hard)))
      return "the hard link `" + name + "` points out of the package";
    return {};
  }
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!platform::link_stays_within(staging, fs::path(name), fs::path(target ? target : "")))
      return "the link `" + name + "` points out of the package";
  }
  return {};
}

// What kind of entry this is, refused unless it is a regular file, a folder or a link.
std::string refused_kind_of(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return {};  // a second name of an earlier regular entry
  return platform::refused_entry_kind(static_cast<mode_t>(archive_entry_filetype(entry)));
}

// Program files get 0755 or 0644 whatever the package says.
void mask_permissions(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) return;
  archive_entry_set_perm(entry, platform::unpacked_mode(archive_entry_perm(entry), type == AE_IFDIR));
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

Status extract_into(std::string_view package, const fs::path& staging) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(Error(
        "read update package",
        Error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "not a tar.gz archive")));
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(Error("read update package", Error(archive_error_string(in.get()))));
    if (auto escape = escape_of(entry); !escape.empty())
      return fail(Error("the update package leaves its folder: " + escape));
    if (auto kind = refused_kind_of(entry); !kind.empty())
      return fail(Error("the update package holds " + kind + ": `" + std::string(archive_entry_pathname(entry)) +
                        "`"));
    if (auto chain = chain_out_of(entry, staging); !chain.empty())
      return fail(Error("the update package leaves its folder: " + chain));
    mask_permissions(entry);
    const std::string name = archive_entry_pathname(entry);
    archive_entry_copy_pathname(entry, (staging / name).c_str());
    if (const char* hard = archive_entry_hardlink(entry))
      archive_entry_copy_hardlink(entry, (staging / hard).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail(Error("unpack update package", Error(archive_error_string(out.get()))));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return fail(Error("read update package", Error(archive_error_string(in.get()))));
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        return fail(Error("unpack update package", Error(archive_error_string(out.get()))));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(Error("unpack update package", Error(archive_error_string(out.get()))));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(Error("unpack update package", Error(archive_error_string(out.get()))));
  // A link laid later can turn an earlier one outwards (`a -> s/..` before `s -> .`): the whole tree again.
  if (auto out_link = platform::first_link_leading_out(staging)) {
    if (out_link->empty()) return fail(Error("unpack update package", Error("the unpacked folder cannot be read")));
    return fail(Error("the update package leaves its folder: the link `" + out_link->string() +
                      "` points out of the package"));
  }
  return {};
}

}  // namespace

fs::path staging_dir_for(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + ".staging");
}

fs::path old_dir_for(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + ".old");
}

Status extract_package(std::string_view package, const fs::path& staging) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(os_error("create update staging dir", ec));
  // Entries are written under the staging folder's real path, so the link checks of the unpacking never
  // meet a link above it.
  const fs::path real = fs::canonical(staging, ec);
  if (ec) return fail(os_error("create update staging dir", ec));
  return extract_into(package, real);
}

Status install_package(std::string_view package, const fs::path& install_dir) {
  const fs::path staging = staging_dir_for(install_dir);
  const fs::path old = old_dir_for(install_dir);
  std::error_code ec;
  fs::remove_all(staging, ec);  // a staging folder of an earlier, interrupted install
  if (auto extracted = extract_package(package, staging); !extracted) {
    fs::remove_all(staging, ec);
    return extracted;
  }
  // A package is the whole program folder: one without the program (an empty one above all) would leave
  // nothing to start.
  struct stat program {};
  if (::lstat((staging / kProgramFileName).c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
    fs::remove_all(staging, ec);
    // Made on the heap from the start: GCC 12 warns falsely (array bounds) on the short-string copy of a
    // message whose length it can work out.
    std::string message;
    message.reserve(64);
    message.append("the update package holds no program `").append(kProgramFileName).append("`");
    return fail(Error(std::move(message)));
  }
  // The program must run. One written as a second name of another entry (a hard link to a 0644 file) shares
  // that file's mode: it gets a copy of its own, 0755, and the other file keeps its mode.
  if ((program.st_mode & 0111) != 0111 || program.st_nlink > 1) {
    const fs::path path = staging / kProgramFileName;
    const fs::path copy = staging / (std::string(kProgramFileName) + ".runnable");
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(copy, fs::perms(0755), fs::perm_options::replace, ec);
    if (!ec) fs::rename(copy, path, ec);
    if (ec) {
      const Error error = os_error("make the updated program runnable", ec);
      fs::remove_all(staging, ec);
      return fail(error);
    }
  }
  fs::remove_all(old, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return fail(os_error("remove the previous install", ec));
  }
  const bool had_install = fs::exists(install_dir, ec);
  if (had_install) {
    fs::rename(install_dir, old, ec);
    if (ec) {
      const Error error = os_error("move the installed folder aside", ec);
      fs::remove_all(staging, ec);
      return fail(error);
    }
  }
  if (had_install) {
    // Marks the folder as ours, so that the next start removes only what an update moved aside.
    std::ofstream(old / kReplacedMarker) << "replaced by an update\n";
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    const Error error = os_error("move the new folder in place", ec);
    std::error_code undo;
    if (had_install) fs::rename(old, install_dir, undo);
    fs::remove_all(staging, undo);
    return fail(error);
  }
  return {};
}

void remove_previous_install(const fs::path& install_dir) {
  if (install_dir.empty()) return;
  std::error_code ec;
  const fs::path old = old_dir_for(install_dir);
  if (!fs::exists(old / kReplacedMarker, ec)) return;  // a folder of that name that no update made
  fs::remove_all(old, ec);                             // best effort: the next start tries again
}

}  // namespace tarvo::updater
