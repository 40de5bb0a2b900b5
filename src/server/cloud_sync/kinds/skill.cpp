// Skills: a skill folder travels as one package (its archive unpacked within the package limits and swapped
// into the skills folder), a file of a nested skill or a preserved copy as a file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/uuid.h"
#include "platform/files.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/skill_stage.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/legacy_retirement.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/skill_packages.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/skill_package.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

namespace fs = std::filesystem;

// Decides between the two routes of this kind: true sends the content through the archive install,
// false treats it as one plain file. A conflict or restore copy takes the file route even when its
// key is top level.
bool skill_package_item(const RemoteItem& item) {
  return projects::is_top_level_item(item) && !is_conflict_or_restore_copy(item);
}

// The error code is dropped on purpose of the callers' results: a failed cleanup does not replace
// the install's own success or error.
void remove_unpack_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);  // remove_all never follows links: it removes them
}

// Prefers the original key when it has no slash, so an item with original key "writer" and logical
// key "writer-1a2b" installs as "writer". An original key with a slash is passed over and the
// logical key is judged instead.
Result<std::string> skill_folder_name(const RemoteItem& item) {
  const std::string name =
      item.original_logical_key && item.original_logical_key->find('/') == std::string::npos
          ? *item.original_logical_key
          : item.logical_key;
  // The name becomes a folder under skills, so it is checked here before any path is built from it
  // or anything is unpacked.
  if (name.find('/') != std::string::npos || !plugin::skill::is_valid_skill_dir_name(name))
    return fail("云端技能目录名不安全：" + name);
  return name;
}

// Unpacks the archive into `unpack` within the package limits and swaps the skill into the skills folder;
// the unpack folder goes whatever happens.
Status install_skill_archive(const UserScopePaths& paths, const std::string& name, const fs::path& archive,
                             const fs::path& unpack) {
  auto extracted = storage::extract_skill_archive(archive, storage::kSkillArchiveLimits, unpack / "staging");
  if (!extracted) {
    remove_unpack_quietly(unpack);
    return fail(Error("云端技能包格式无效", extracted.error()));
  }
  // Staging reads from the unpack folder, so that folder can go once this call has returned. It is
  // removed before the result is looked at, which covers success and failure alike.
  auto staged = plugin::skill::stage_skill_directory(extracted->skill_dir, paths.user_root / "skills", name);
  remove_unpack_quietly(unpack);
  if (!staged) return fail(Error("安装云端技能目录失败", staged.error()));
  return {};
}

// A fresh UUID per call keeps two installs from unpacking into the same folder, even for the same
// skill.
fs::path new_unpack_dir(const UserScopePaths& paths) {
  return paths.user_root / "cloud-storage" / "skill-unpack" / Uuid::new_v4().to_string();
}

Status apply_skill_package(const UserScopePaths& paths, const RemoteItem& item, std::string_view content) {
  auto name = skill_folder_name(item);
  if (!name) return fail(name.error());
  const fs::path unpack = new_unpack_dir(paths);
  std::error_code ec;
  fs::create_directories(unpack, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // The archive reader works on a file: the package is written inside the unpack folder.
  const fs::path archive = unpack / "package.zip";
  // The file is closed before the archive reader opens it by path. A failed create and a failed
  // write both end in `written`, so one branch cleans up for both.
  auto file = platform::File::create_truncate(archive);
  Status written = file ? file->write_all(content) : Status(fail(file.error()));
  if (file) file->close();
  if (!written) {
    remove_unpack_quietly(unpack);
    return written;
  }
  return install_skill_archive(paths, *name, archive, unpack);
}

Status apply_skill(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                   std::string_view content) {
  if (skill_package_item(item)) return apply_skill_package(paths, item, content);
  auto written = write_item_file(paths, item, content);
  if (!written) return fail(written.error());
  return {};
}

// The counterpart of apply_skill for content that is already a file on disk. A package is unpacked
// straight from that file, which lies outside the new unpack folder and so is not touched by its
// cleanup.
Status install_skill_file(storage::file_store::FileStore&, const UserScopePaths& paths,
                          const RemoteItem& item, const fs::path& file) {
  if (skill_package_item(item)) {
    // The descriptor is just a probe: a package that cannot be opened is reported here with its
    // system error, not later as a malformed archive.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error("打开云端技能包失败: " + file.string(), platform::os_error(errno)));
    ::close(fd);
    auto name = skill_folder_name(item);
    if (!name) return fail(name.error());
    return install_skill_archive(paths, *name, file, new_unpack_dir(paths));
  }
  auto placed = place_downloaded_file(paths, item, file);
  if (!placed) return fail(placed.error());
  return {};
}

// The shape of the key sets how much is deleted. "writer/notes.md" removes one file, while
// "writer" removes the whole skill folder.
Status remove_skill(storage::file_store::FileStore&, const UserScopePaths& paths, const LocalSyncItem& item,
                    const std::string& key, bool) {
  // A preserved copy is deleted at the path the scan recorded for it, before its key could be
  // joined to the skills folder.
  if (item.local_path && projects::infer_copy_kind_from_key(skill_kind().category, key))
    return remove_file_if_exists(*item.local_path);
  auto target = projects::safe_join_cloud_path(paths.user_root / "skills", key);
  if (!target) return fail(target.error());
  if (key.find('/') != std::string::npos) return remove_file_if_exists(*target);
  return remove_folder_tree(*target);
}

// A file of a skill folder kept as an item of its own by older clients; none for whole skills, copies and
// keys whose folder part is no skill folder name.
Result<std::optional<NestedSkillTarget>> nested_skill_target(const fs::path& user_root, const RemoteItem& remote) {
  using Target = std::optional<NestedSkillTarget>;
  if (remote.logical_key.find('/') == std::string::npos) return Target();
  const std::string kind = effective_copy_kind(remote);
  if (kind == "conflict" || kind == "restore" || remote.has_conflict) return Target();
  // The original key names the place inside the skill folder, so it wins over the logical key. It
  // is checked for a slash again because the test above looked at the logical key alone.
  const std::string& key = remote.original_logical_key ? *remote.original_logical_key : remote.logical_key;
  const auto slash = key.find('/');
  // A key such as "writer/" has a folder but no file after the slash, so it gives no target.
  if (slash == std::string::npos || slash + 1 == key.size()) return Target();
  const std::string folder = key.substr(0, slash);
  if (!plugin::skill::is_valid_skill_dir_name(folder)) return Target();
  auto path = projects::safe_join_cloud_path(user_root / "skills", key);
  if (!path) return fail(path.error());
  // For "writer/docs/a.md" the path is skills/writer/docs/a.md and the folder key is built from
  // "writer". That key has to be formed like the ones in the local and remote indexes, since
  // legacy_retirement.cpp looks it up there.
  return Target(NestedSkillTarget{state_key(skill_kind().category, shorten_with_hash(folder)), std::move(*path)});
}

Status collect_skills(storage::file_store::FileStore&, const LocalItemsPassInput& input, LocalScan& scan) {
  if (auto s = scan_skill_packages(input.user_root / "skills", input.user_root / "cloud-storage" / "skill-packages",
                                   scan.items, input.key_filter);
      !s)
    return fail(s.error());
  return {};
}

}  // namespace

// The table is built on the first call and shared from then on, so references to it stay valid
// while the program runs. The functions above are reached through its pointers.
const SyncItemKind& skill_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "skill";
    k.label = "技能";
    k.label_position = 2;
    // 16 shifted left by 20 is 16,777,216, and the archive limit below is 536,870,912 by the same
    // reckoning.
    k.merge_limit = 16u << 20;
    k.conflict_copy_folders = {".cloud-conflicts/", ".cloud-legacy-conflicts/",
                               ".cloud-legacy-package-conflicts/"};
    k.restore_copy_folders = {".cloud-restored/", ".cloud-legacy-restored/",
                              ".cloud-legacy-package-restored/"};
    k.file_target = projects::skill_file_target;
    k.settle_time = std::chrono::seconds(300);
    k.apply = apply_skill;
    k.install_file = install_skill_file;
    k.remove_local = remove_skill;
    k.collect_local = collect_skills;
    k.local_scan_position = 3;
    k.archive_limit = 512ull << 20;
    k.copies_need_place = true;
    k.nested_item_target = nested_skill_target;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
