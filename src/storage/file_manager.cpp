#include "storage/file_manager.h"

#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging.h"
#include "platform/files.h"
#include "storage/fs_checks.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

// Component-wise prefix test; empty components (a trailing separator) are ignored.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

Result<fs::path> canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return out;
}

// The folder may be created only when the part of it that already exists lies inside the root, so a link
// inside the root never makes us create folders elsewhere.
bool may_create_inside(const fs::path& folder, const fs::path& root, const fs::path& canonical_root) {
  if (!starts_with_components(folder.lexically_normal(), root.lexically_normal())) return false;
  fs::path existing = folder;
  while (!existing.empty() && !exists_following(existing)) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path real = fs::canonical(existing, ec);
  return !ec && starts_with_components(real, canonical_root);
}

// The canonical form of the deepest part that exists, with the missing rest appended: links in the
// existing part count, so "link/missing/x" with "link" pointing elsewhere is judged where it really lies.
fs::path through_existing_ancestor(const fs::path& path) {
  fs::path existing = path;
  std::vector<fs::path> rest;
  while (!exists_following(existing)) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) return path;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path out = fs::canonical(existing, ec);
  if (ec) return path;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
  return out;
}

Error traversal_error(std::string_view relative) {
  return Error(fmt::format("Path traversal rejected: '{}' resolves outside storage root", relative));
}

}  // namespace

Result<fs::path> resolve_within_root(const fs::path& root, std::string_view relative) {
  const fs::path candidate = root / fs::path(std::string(relative));
  const fs::path canonical_root = canonical_form(root).value_or(root);
  fs::path resolved;
  if (exists_following(candidate)) {
    auto c = canonical_form(candidate);
    if (!c) return fail(c.error());
    resolved = std::move(*c);
  } else {
    fs::path parent = candidate.has_parent_path() ? candidate.parent_path() : candidate;
    if (may_create_inside(parent, root, canonical_root)) {
      std::error_code ec;
      fs::create_directories(parent, ec);  // failures leave the candidate unchanged below
    }
    if (exists_following(parent)) {
      auto c = canonical_form(parent);
      if (!c) return fail(c.error());
      resolved = *c / candidate.filename();
    } else {
      resolved = through_existing_ancestor(candidate);
    }
  }
  // A path left uncanonicalised (its folder is missing) is judged by its lexical form: "root/a/../../x"
  // must not pass as lying below "root".
  if (starts_with_components(resolved.lexically_normal(), canonical_root)) return resolved;
  return fail(traversal_error(relative));
}

Result<fs::path> resolve_stored_file(const fs::path& root, std::string_view relative) {
  auto resolved = resolve_within_root(root, relative);
  if (!resolved) return resolved;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*resolved, ec)))
    return fail(Error("Stored file does not exist: " + std::string(relative)));
  return resolved;
}

fs::path FileManager::workspace_root() const {
  std::shared_lock lock(mutex_);
  return root_;
}

void FileManager::set_workspace_root(std::string_view root) {
  set_workspace_root_path(fs::path(std::string(root)));
}

void FileManager::set_workspace_root_path(fs::path root) {
  std::unique_lock lock(mutex_);
  root_ = std::move(root);
}

Result<fs::path> FileManager::resolve(std::string_view relative) const {
  return resolve_within_root(workspace_root(), relative);
}

fs::path FileManager::full_path(std::string_view relative) const {
  fs::path root = workspace_root();
  auto resolved = resolve_within_root(root, relative);
  if (resolved) return std::move(*resolved);
  TLOG_WARN(kFileManagerLogTarget,
            "[FileManager::full_path] path traversal rejected for '{}', returning workspace root", relative);
  return root;
}

Result<fs::path> FileManager::existing_stored_file_path(std::string_view relative) const {
  return resolve_stored_file(workspace_root(), relative);
}

Status validate_file_name(std::string_view name) {
  if (name.empty()) return fail("filename is empty");
  if (name.size() > 200) return fail(fmt::format("filename too long ({} bytes, max 200)", name.size()));
  if (name == "." || name == "..") return fail(fmt::format("filename '{}' is reserved", name));
  if (name.back() == '.' || name.back() == ' ')
    return fail(fmt::format("filename '{}' has trailing dot or space (rejected by Windows)", name));
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20)
      return fail(fmt::format("filename '{}' contains a control character", name));
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return fail(fmt::format("filename '{}' contains forbidden character '{}'", name, c));
  }
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto device : kDevices)
    if (stem == device) return fail(fmt::format("filename '{}' uses a Windows reserved name", name));
  return {};
}

}  // namespace tarvo::storage
