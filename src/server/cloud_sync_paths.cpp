/*
 * Checks stored names and record ids before they are used as paths, and builds the marker file
 * paths under a user's cloud-storage folder. The three marker functions differ just in folder and
 * extension and share one helper. Nothing here creates a file; refusals and system errors come
 * back as error results.
 */
#include "server/cloud_sync_paths.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/sha256.h"
#include "platform/files.h"

namespace tarvo::server {

namespace fs = std::filesystem;

namespace {

// "C:" and "C:notes" both match, since just the first two characters count.
bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// The id is hashed, so separators or odd characters in it cannot shape the path; folder and type
// are joined as given.
fs::path marker(const fs::path& user_root, std::string_view folder, std::string_view type,
                std::string_view id, std::string_view extension) {
  return user_root / "cloud-storage" / std::string(folder) / std::string(type) /
         (sha256_hex(id) + std::string(extension));
}

}  // namespace

Result<fs::path> normalize_relative_path(std::string_view stored_name) {
  auto unsafe = [&] { return fail(Error("unsafe path component in " + std::string(stored_name))); };
  if (!stored_name.empty() && (stored_name.front() == '/' || stored_name.front() == '\\')) return unsafe();
  // "..\0" is no ".." here but is one to the kernel, which cuts the path at the NUL.
  if (stored_name.find('\0') != std::string_view::npos) return unsafe();
  // The name is rebuilt part by part with both separators accepted: "a//./b\c" gives a/b/c. A ".."
  // is refused even where it would stay inside, as in "a/../b".
  fs::path out;
  std::size_t start = 0;
  bool first = true;
  while (start <= stored_name.size()) {
    std::size_t end = stored_name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored_name.size();
    std::string_view part = stored_name.substr(start, end - start);
    if (first && is_drive_prefix(part)) return unsafe();
    first = false;
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  // Reached by "", "." and "./", which leave no part to keep.
  if (out.empty()) return fail(Error("empty path"));
  return out;
}

// The id has to work as a single path component; 128 bytes pass, 129 fail.
Status validate_cloud_record_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == ".." ||
      id.find_first_of("/\\") != std::string_view::npos)
    return fail("云端记录 ID 不安全");
  return {};
}

fs::path execution_conflicts_dir(const fs::path& user_root, std::string_view type, std::string_view id) {
  return marker(user_root, "execution-conflicts", type, id, ".disabled");
}

fs::path managed_execution_marker_path(const fs::path& user_root, std::string_view type,
                                       std::string_view id) {
  return marker(user_root, "managed-execution", type, id, ".managed");
}

fs::path local_execution_marker_path(const fs::path& user_root, std::string_view type, std::string_view id) {
  return marker(user_root, "local-execution", type, id, ".local");
}

// A path that is already gone counts as success, so a repeated call succeeds too.
Status remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(platform::os_error(ec.value()));
  return {};
}

}  // namespace tarvo::server
