/*
 * Works out where a path leads once its links are followed, and compares that place with an
 * allowed folder. path_landing walks the path component by component and serves both
 * confine_to_root, which lands root and candidate before lies_within compares them, and
 * check_workspace_folder. Callers go on with the returned landing, since that is the path that was
 * checked.
 */
#include "storage/path_confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

// As many links as Linux follows in one lookup before it answers ELOOP.
constexpr int kMaxLinks = 40;

Result<std::string> read_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return fail(platform::os_error(errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it: 256
    // bytes read into 256 leads to another try with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void push_front_components(std::deque<std::string>& pending, const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

Status check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(Error("path contains a NUL byte"));
  return {};
}

Result<fs::path> path_landing(const fs::path& path) {
  if (auto checked = check_path_text(path.native()); !checked) return fail(checked.error());
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return fail(platform::os_error(ec.value()));

  fs::path landed = "/";
  std::deque<std::string> pending;
  push_front_components(pending, absolute);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    // landed holds no links, so ".." climbs from a link's real target. With /a/link pointing to
    // ../b, "/a/link/../c" goes to /a, through the link to / and /b, back to / and ends at /c. At
    // the root, parent_path stays at "/".
    if (part == "..") {
      landed = landed.parent_path();
      continue;
    }
    fs::path next = landed / part;
    // Every component is looked at, also below a missing one: "missing/../link" reaches a real link.
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return fail(platform::os_error(errno));
      landed = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      landed = std::move(next);
      continue;
    }
    // The count runs over the whole walk: 40 links pass and the 41st ends it, so two links
    // pointing at each other cannot loop forever.
    if (++links > kMaxLinks) return fail(platform::os_error(ELOOP));
    auto target = read_link(next);
    if (!target) return fail(target.error());
    const fs::path target_path(*target);
    // An absolute target restarts at the root; a relative one goes on from landed, which is still
    // the folder holding the link. Its components go in front of those still waiting.
    if (target_path.is_absolute()) landed = "/";
    push_front_components(pending, target_path);
  }
  return landed;
}

// Comparing components keeps /data/ab out of /data/a, which a string prefix would let in. Empty
// components, as from a trailing slash, are passed over.
bool lies_within(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

Result<fs::path> confine_to_root(const fs::path& root, const fs::path& candidate,
                                 std::string_view outside_text) {
  auto real_root = path_landing(root);
  if (!real_root) return fail(real_root.error());
  auto landed = path_landing(candidate);
  if (!landed) return fail(landed.error());
  if (!lies_within(*landed, *real_root)) return fail(Error(std::string(outside_text)));
  return landed;
}

Result<fs::path> check_workspace_folder(std::string_view text) {
  if (auto checked = check_path_text(text); !checked) return fail(checked.error());
  const fs::path path{std::string(text)};
  if (!path.is_absolute()) return fail(Error("workspace path is not absolute"));
  for (const auto& part : path)
    if (part == "..") return fail(Error("workspace path climbs with \"..\""));
  auto landed = path_landing(path);
  if (!landed) return fail(landed.error());
  // Tested on the landing, since a link to / looks like any other folder in the text.
  if (*landed == landed->root_path()) return fail(Error("workspace path is the root of the file system"));
  std::error_code ec;
  if (!fs::is_directory(*landed, ec)) return fail(Error("workspace path names no existing folder"));
  return landed;
}

}  // namespace tarvo::storage
