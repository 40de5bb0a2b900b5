#include "server/projects/memory_project_link.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/memory/project_memory.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_projects.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "cloud_sync";

fs::path parked_memory_dir(const fs::path& user_root, std::string_view project_id) {
  return user_root / "project_memories" / ".cloud-unlinked" / std::string(project_id);
}

std::string lossy(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.string()); }

// The same conflict always lands at the same place: the id hashes project, relative path and content.
std::string conflict_copy_id(std::string_view project_id, const std::string& relative,
                             const std::string& hash) {
  std::string text(project_id);
  text += '\0';
  text += relative;
  text += '\0';
  text += hash;
  const Sha256Digest digest = sha256(text);
  return "csitem_" + base64_encode(std::span<const std::uint8_t>(digest.data(), 18), Base64Alphabet::UrlSafe,
                                   Base64Padding::Unpadded);
}

Status merge_file(const fs::path& file, const fs::path& source, const fs::path& target,
                  std::string_view project_id) {
  const std::string relative = lossy(file.lexically_relative(source));
  auto destination = safe_join_cloud_path(target, relative);
  if (!destination) return fail(destination.error());
  struct stat st {};
  if (::lstat(destination->c_str(), &st) != 0) return replace_into_target_dir(file, *destination);
  auto source_hash = sha256_file_hex(file);
  if (!source_hash) return fail(source_hash.error());
  auto target_hash = sha256_file_hex(*destination);
  if (!target_hash) return fail(target_hash.error());
  if (*source_hash == *target_hash) return {};
  const fs::path copy = target / ".cloud-conflicts" / conflict_copy_id(project_id, relative, *source_hash) /
                        "entries" / file.filename();
  return replace_into_target_dir(file, copy);
}

}  // namespace

Status replace_into_target_dir(const fs::path& source, const fs::path& target) {
  if (!target.has_parent_path() || target.parent_path().empty()) return fail("目标路径无父目录");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // The old extension stays in the temporary name ("notes.json.cloud-sync.tmp"); a name without one gets an
  // empty extension ("notes..cloud-sync.tmp"), so no temporary can be taken for a real sibling.
  const std::string extension = unicode::is_valid_utf8(target.extension().native())
                                    ? target.extension().string()
                                    : std::string();
  fs::path temporary = target;
  temporary.replace_extension(extension.empty() ? std::string(".") + ".cloud-sync.tmp"
                                                : extension + ".cloud-sync.tmp");
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  return platform::replace_file(temporary, target);
}

Status refresh_memory_index(const fs::path& memory_dir, const fs::path& workspace) {
  const fs::path parent = memory_dir.parent_path();
  const fs::path root = parent.has_parent_path() ? parent.parent_path() : memory_dir;
  runtime::memory::ProjectMemoryStore store(root, workspace);
  store.dir = memory_dir;
  return runtime::memory::rebuild_memory_index(store);
}

Status link_memory_project(const fs::path& user_root, std::string_view project_id,
                           const fs::path& local_folder) {
  const fs::path source = parked_memory_dir(user_root, project_id);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  const fs::path target = user_root / "project_memories" / runtime::memory::project_memory_key(local_folder);
  std::vector<fs::path> pending{source};
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(Error::os(ec.message(), ec.value()));
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return fail(Error::os(ec.message(), ec.value()));
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
        continue;
      }
      if (it->path().filename() == "MEMORY.md") continue;
      if (auto merged = merge_file(it->path(), source, target, project_id); !merged) return merged;
    }
  }
  return refresh_memory_index(target, local_folder);
}

void persist_compat_memory_mapping(const fs::path& user_root, const fs::path& local_folder,
                                   std::string_view project_id) {
  auto mappings = read_memory_project_mappings(user_root);
  Status written = mappings ? Status{} : Status(fail(mappings.error()));
  if (mappings) {
    const std::string key = runtime::memory::project_memory_key(local_folder);
    mappings->buckets[key] = std::string(project_id);
    mappings->verified_mappings[key] = std::string(project_id);
    written = write_memory_project_mappings(user_root, *mappings);
  }
  if (!written)
    TLOG_WARN(
        kLogTarget,
        "[cloud-sync] linked project but failed to persist compatibility memory mapping: project_id={}, "
        "error={}",
        project_id, written.error().message());
}

void cleanup_migrated_memory_dir(const fs::path& user_root, std::string_view project_id) {
  const fs::path source = parked_memory_dir(user_root, project_id);
  auto removed = storage::remove_dir_all_with_retry(source);
  std::error_code ec;
  if (!removed && fs::exists(source, ec))
    TLOG_WARN(
        kLogTarget,
        "[cloud-sync] linked memory project but failed to remove migrated source: project_id={}, path={}, "
        "error={}",
        project_id, lossy(source), removed.error().message());
}

}  // namespace tarvo::server::projects
