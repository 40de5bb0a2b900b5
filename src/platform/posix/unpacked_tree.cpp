/*
 * Keeps the entries of an unpacked tree inside its root and settles their kinds and permissions.
 * Paths are resolved by hand, one component at a time, against a stack of real folder names below
 * the root, so a link is judged by where it leads on disk. Both the check of a single link and the
 * scan of a whole tree rest on that walk.
 */
#include "platform/unpacked_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkFollows = 40;  // as the system's own limit (ELOOP)

using Stack = std::vector<std::string>;

fs::path joined(const fs::path& root, const Stack& stack) {
  fs::path out = root;
  for (const auto& part : stack) out /= part;
  return out;
}

std::optional<std::string> link_text(const fs::path& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it: double the buffer and ask again.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Walks `relative` from `stack` (the real folder it starts in), following links; false when it leaves.
bool walk(const fs::path& root, Stack& stack, const fs::path& relative, int& follows) {
  if (relative.is_absolute() || relative.has_root_name()) return false;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (stack.empty()) return false;
      // Links are already resolved on the stack, so this leaves the real folder. If a links to
      // b/c, then a/../d gives [b, c], then [b], then b/d.
      stack.pop_back();
      continue;
    }
    const fs::path here = joined(root, stack) / name;
    struct stat st {};
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The count is shared by all nested walks, so links that point at each other end here
      // instead of recursing forever.
      if (++follows > kMaxLinkFollows) return false;
      const auto target = link_text(here);
      if (!target || target->empty()) return false;
      if (!walk(root, stack, fs::path(*target), follows)) return false;
      continue;
    }
    // A name that does not exist yet is kept as it stands, so a path can be resolved before its
    // entry is created.
    stack.push_back(name);
  }
  return true;
}

}  // namespace

std::string refused_entry_kind(mode_t file_type) {
  switch (file_type & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
      return {};
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "an entry of unknown type";
  }
}

mode_t unpacked_mode(mode_t archive_perm, bool is_folder) {
  // One execute bit is enough: 0654 becomes 0755 and 0600 becomes 0644.
  return is_folder || (archive_perm & 0111) != 0 ? 0755 : 0644;
}

std::optional<fs::path> resolve_within(const fs::path& root, const fs::path& relative) {
  Stack stack;
  int follows = 0;
  if (!walk(root, stack, relative, follows)) return std::nullopt;
  fs::path out;
  for (const auto& part : stack) out /= part;
  return out;
}

bool link_stays_within(const fs::path& root, const fs::path& link, const fs::path& target) {
  if (target.empty()) return false;
  Stack stack;
  int follows = 0;
  // The target is walked from the link's own folder: for a/l, "../b" ends at b, but "../../b"
  // steps above the root and is refused.
  return walk(root, stack, link.parent_path(), follows) && walk(root, stack, target, follows);
}

std::optional<fs::path> first_link_leading_out(const fs::path& root) {
  std::error_code ec;
  // The iterator does not descend through folder links by default, so each link is judged as an
  // entry itself.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path relative = it->path().lexically_relative(root);
    const auto target = link_text(it->path());
    if (!target || !link_stays_within(root, relative, fs::path(*target))) return relative;
  }
  if (ec) return fs::path();  // a tree that cannot be walked is not known to stay inside
  return std::nullopt;
}

}  // namespace tarvo::platform
