/*
 * Merges one folder tree into another in two stages. Planning walks the source depth first, reads
 * both trees and decides for each file and folder where it goes, without writing. The planner's
 * sets of folders and reserved files record places already given out, because the disk does not
 * show them yet. Execution then creates the planned folders and copies the entries that need it,
 * relying on the decisions made earlier. Planning again after an interruption recognises finished
 * copies by their content and marks them as needing no copy.
 */
#include "server/projects/unlinked_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "common/markdown_links.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "server/projects/memory_entry_file.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free name, so it ends with an error rather than running on.
constexpr unsigned kMaxPreservedAttempts = 10000;
constexpr std::size_t kCopyChunkBytes = 8 * 1024;

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.string()); }

// Attempt 1 has no number: "（关联前保留）", then "（关联前保留 2）", "（关联前保留 3）" and so on.
std::string preserved_label(unsigned attempt) {
  return attempt <= 1 ? std::string("（关联前保留）") : "（关联前保留 " + std::to_string(attempt) + "）";
}

struct Planner {
  // The source root. No target may lie inside it, or the merge would write into the tree it reads.
  fs::path root;
  UnlinkedMigrationPlan plan;

  // With source /w/x and destination /w, a child named x would land on /w/x, the source itself; it
  // is refused here and gets a labelled name instead.
  bool taken(const fs::path& candidate) const {
    return path_lies_inside(candidate, root) || plan.directories.count(candidate) > 0 ||
           plan.reserved.count(candidate) > 0;
  }

  // The entry for a file at `candidate`, or none when the place is not usable.
  Result<std::optional<MigrationPlanEntry>> try_file(const fs::path& source, const fs::path& candidate,
                                                     bool preserved) const {
    // Must come before the disk probe: a place already promised to another entry usually does not
    // exist yet and would look free.
    if (taken(candidate)) return std::optional<MigrationPlanEntry>();
    auto kind = probe_path_kind(candidate);
    if (!kind) return fail(kind.error());
    if (*kind == PathKind::Missing)
      return std::optional<MigrationPlanEntry>(MigrationPlanEntry{source, candidate, true, preserved});
    // A folder, link or special file in the way makes the place unusable; links are not followed
    // to compare their targets.
    if (*kind != PathKind::File) return std::optional<MigrationPlanEntry>();
    auto same = same_file_content(source, candidate);
    if (!same) return fail(same.error());
    if (!*same) return std::optional<MigrationPlanEntry>();
    // Identical content needs no copy, but the entry stays in the plan and counts as merged.
    return std::optional<MigrationPlanEntry>(MigrationPlanEntry{source, candidate, false, preserved});
  }

  // Tries the plain name, then labelled ones until a place is free or already holds the same
  // content. For a differing a.txt that is "a（关联前保留）.txt", then "a（关联前保留 2）.txt". `force` marks
  // the entry as preserved even under its plain name, because a folder above it was renamed.
  Status place_file(const fs::path& source, const fs::path& target, bool force) {
    auto direct = try_file(source, target, force);
    if (!direct) return fail(direct.error());
    std::optional<MigrationPlanEntry> entry = std::move(*direct);
    for (unsigned n = 1; !entry && n <= kMaxPreservedAttempts; ++n) {
      auto candidate = preserved_copy_path(target, n, false);
      if (!candidate) return fail(candidate.error());
      auto tried = try_file(source, *candidate, true);
      if (!tried) return fail(tried.error());
      entry = std::move(*tried);
    }
    if (!entry) return fail("无法为同名文件生成保留副本: " + path_text(target));
    // Reserved even when no copy is needed, so two source files never share a target.
    plan.reserved.insert(entry->target);
    plan.entries.push_back(std::move(*entry));
    return {};
  }

  Result<bool> usable_folder(const fs::path& candidate) const {
    if (taken(candidate)) return false;
    auto kind = probe_path_kind(candidate);
    if (!kind) return fail(kind.error());
    // An existing folder is usable because its contents are merged child by child; only a
    // non-folder in the way leads to a labelled name.
    return *kind == PathKind::Directory || *kind == PathKind::Missing;
  }

  Status place_directory(const fs::path& source, const fs::path& target, bool force) {
    auto usable = usable_folder(target);
    if (!usable) return fail(usable.error());
    fs::path chosen = target;
    bool preserved = false;
    if (!*usable) {
      bool found = false;
      for (unsigned n = 1; !found && n <= kMaxPreservedAttempts; ++n) {
        auto candidate = preserved_copy_path(target, n, true);
        if (!candidate) return fail(candidate.error());
        auto ok = usable_folder(*candidate);
        if (!ok) return fail(ok.error());
        if (*ok) {
          chosen = *candidate;
          found = true;
        }
      }
      if (!found) return fail("无法为同名目录生成保留副本: " + path_text(target));
      preserved = true;
    }
    // Recorded before descending, so nothing planned later can take this path, and an empty source
    // folder is still created.
    plan.directories.insert(chosen);
    // Everything below a renamed folder counts as preserved, at any depth.
    return plan_folder(source, chosen, force || preserved);
  }

  Status plan_folder(const fs::path& source, const fs::path& destination, bool force) {
    std::vector<fs::path> children;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(Error::os(ec.message(), ec.value()));
      children.push_back(it->path());
    }
    // Byte order of the names makes the plan independent of the listing order, which matters when
    // two entries compete for one labelled name.
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const fs::path& child : children) {
      auto kind = probe_path_kind(child);
      if (!kind) return fail(kind.error());
      const fs::path target = destination / child.filename();
      switch (*kind) {
        case PathKind::Link:
          return fail("未关联目录包含符号链接，未执行迁移: " + path_text(child));
        case PathKind::Other:
        // The child was just listed, so Missing means it vanished meanwhile; the plan is refused
        // rather than built on a changing tree.
        case PathKind::Missing:
          return fail("未关联目录包含不支持的文件类型: " + path_text(child));
        case PathKind::File:
          if (auto placed = place_file(child, target, force); !placed) return placed;
          break;
        case PathKind::Directory:
          if (auto placed = place_directory(child, target, force); !placed) return placed;
          break;
      }
    }
    return {};
  }
};

Status copy_exclusive(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(platform::os_error(errno));
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(platform::os_error(errno));
  // O_EXCL makes the open fail if anything appeared at the target since planning, so it is never
  // overwritten. Mode 0600 keeps the content private to the owner until the source's mode is
  // applied at the end.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(in);
    return fail(platform::os_error(e));
  }
  // From here a failure removes the partly written target; the source stays complete.
  auto failed = [&](int code) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    // `code` was passed by value before the cleanup calls, so they cannot alter the reported
    // error.
    return fail(platform::os_error(code));
  };
  std::array<char, kCopyChunkBytes> buffer{};
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 5000 of 8192 are written, the next round starts at
    // 5000 with 3192 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return failed(errno);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  if (::fchmod(out, st.st_mode & 07777) != 0) return failed(errno);
  ::close(in);
  // close can still report a write error, so it is checked too. `failed` is not used here because
  // both descriptors are already closed.
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(target.c_str());
    return fail(platform::os_error(e));
  }
  return {};
}

}  // namespace

bool path_lies_inside(const fs::path& path, const fs::path& root) {
  return starts_with_components(path, root);
}

std::uint64_t UnlinkedMigrationPlan::preserved_conflicts() const {
  // Counts files, not folders, and includes preserved entries whose copy already exists.
  return static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [](const MigrationPlanEntry& e) { return e.preserved; }));
}

Result<PathKind> probe_path_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing parent, so a target below a folder that is only planned reads
    // as Missing. Other errors are passed on.
    if (errno == ENOENT) return PathKind::Missing;
    return fail(platform::os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

Result<bool> same_file_content(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0) return fail(platform::os_error(errno));
  if (::stat(b.c_str(), &sb) != 0) return fail(platform::os_error(errno));
  // Different sizes settle it without reading either file.
  if (sa.st_size != sb.st_size) return false;
  auto ha = sha256_file_hex(a);
  if (!ha) return fail(ha.error());
  auto hb = sha256_file_hex(b);
  if (!hb) return fail(hb.error());
  return *ha == *hb;
}

Result<fs::path> preserved_copy_path(const fs::path& path, unsigned attempt, bool directory) {
  if (!path.has_parent_path() || !path.has_filename()) return fail("冲突路径缺少父目录");
  const std::string label = preserved_label(attempt);
  const fs::path name = path.filename();
  // The label goes before the last extension only: "a.tar.gz" becomes "a.tar（关联前保留）.gz". A name
  // like ".env" has no extension for std::filesystem, so the label goes at its end.
  if (directory || name.extension().empty()) return path.parent_path() / (name.string() + label);
  return path.parent_path() / (name.stem().string() + label + name.extension().string());
}

Result<UnlinkedMigrationPlan> plan_unlinked_migration(const fs::path& source, const fs::path& destination) {
  Planner planner{source, {}};
  if (auto planned = planner.plan_folder(source, destination, false); !planned) return fail(planned.error());
  return std::move(planner.plan);
}

Status execute_unlinked_migration(const UnlinkedMigrationPlan& plan) {
  std::vector<fs::path> folders(plan.directories.begin(), plan.directories.end());
  const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  // Parents come before their children; folders of equal depth keep the set's order.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
  std::error_code ec;
  for (const fs::path& folder : folders) {
    // A folder that already exists is not an error, which lets a repeated run pass through here.
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
  }
  for (const MigrationPlanEntry& entry : plan.entries) {
    if (!entry.copy) continue;
    if (!entry.target.has_parent_path()) return fail("迁移目标缺少父目录");
    fs::create_directories(entry.target.parent_path(), ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    // Stops at the first failure and leaves the finished copies in place, where a new plan finds
    // them identical.
    if (auto copied = copy_exclusive(entry.source, entry.target); !copied) return copied;
  }
  return {};
}

}  // namespace tarvo::server::projects
