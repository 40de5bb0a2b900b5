#include "server/cloud_sync/cloud_sync_paths.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/sha256.h"
#include "platform/files.h"
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_sync {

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

fs::path execution_conflict_marker_path(const fs::path& user_root, std::string_view type,
                                        std::string_view id) {
  return execution_conflicts_dir(user_root, type, id);
}

namespace {

// A plain write: the marker is one small file whose presence is all that counts.
Status write_marker(const fs::path& path, std::string_view id, const char* no_parent) {
  if (!path.has_parent_path() || path.parent_path().empty()) return fail(no_parent);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  auto file = platform::File::create_truncate(path);
  if (!file) return fail(file.error());
  return file->write_all(id);
}

}  // namespace

Status write_managed_execution_marker(const fs::path& user_root, std::string_view category,
                                      std::string_view logical_key) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  if (kind == nullptr || !kind->execution_markers) return {};
  return write_marker(managed_execution_marker_path(user_root, category, logical_key), logical_key,
                      "云端执行标记无父目录");
}

Status set_execution_conflict_marker(const fs::path& user_root, std::string_view type, std::string_view id,
                                     bool on) {
  const fs::path path = execution_conflict_marker_path(user_root, type, id);
  if (!on) return remove_file_if_exists(path);
  return write_marker(path, id, "冲突执行标记无父目录");
}

Status remove_file_if_exists(const fs::path& path) {
  // unlink(2), not remove(3): a folder in the file's place is an error, never deleted.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(platform::os_error(errno));
}

}  // namespace tarvo::server::cloud_sync
