#include "server/cloud_sync/cloud_sync_paths.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/sha256.h"
#include "platform/files.h"

namespace tarvo::server {

namespace fs = std::filesystem;

namespace {

fs::path marker(const fs::path& user_root, std::string_view folder, std::string_view type,
                std::string_view id, std::string_view extension) {
  return user_root / "cloud-storage" / std::string(folder) / std::string(type) /
         (sha256_hex(id) + std::string(extension));
}

}  // namespace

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

Status remove_file_if_exists(const fs::path& path) {
  // unlink(2), not remove(3): a folder in the file's place is an error, never deleted.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(platform::os_error(errno));
}

}  // namespace tarvo::server
