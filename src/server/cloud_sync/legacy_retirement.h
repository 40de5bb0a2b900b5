#pragma once
// When a legacy item of the cloud may go: older clients kept single files of a skill folder as skill items
// of their own and memories under keys of an older form. Such an item is deleted from the cloud only once
// its content is known to live on under the key that replaces it; these are the checks, and the path of
// the migration deletion that names the replacement.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/change_scoping.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

using LocalIndex = std::map<std::string, LocalSyncItem>;

// A remote file of a skill folder: the folder's own item key and where the file belongs locally.
struct NestedSkillTarget {
  std::string folder_key;
  std::filesystem::path local_path;
};

// What the scan knows of a legacy item's replacement. No list at all counts as no entry.
struct MigrationEntry {
  std::optional<std::vector<std::string>> replacement_keys;
  std::optional<std::string> verified_hash;
  bool trusted = false;
};
// The scan's decision as an entry: a replacement with its keys and known hash; none otherwise.
std::optional<MigrationEntry> migration_entry_of(const LegacyMemoryMigration& decision);

// None for whole skills, copies and keys whose folder part is no skill folder name; a path error when the
// key does not join safely under `skills`.
Result<std::optional<NestedSkillTarget>> nested_skill_item_target(const std::filesystem::path& user_root,
                                                                  const RemoteItem& remote);
bool skill_folder_present_locally(const std::optional<NestedSkillTarget>& target, const LocalIndex& local);
bool skill_folder_absent(const std::optional<NestedSkillTarget>& target, const LocalIndex& local,
                         const RemoteIndex& remote);

bool migration_replacement_missing(const std::optional<MigrationEntry>& entry, const LocalIndex& local,
                                   const RemoteIndex& remote);
bool migration_replacement_verified(const MigrationEntry& entry, const LocalIndex& local,
                                    const RemoteIndex& remote, std::string_view legacy_hash);

// The key's record describes, without conflict or copy, the local item (or, without one, the remote item).
bool item_in_clean_sync(const std::string& key, const SyncState& state, const LocalIndex& local,
                        const RemoteIndex& remote);

// A regular file (no directory, no link) whose SHA-256 is `expected`; a missing path is false.
Result<bool> local_file_has_sha256(const std::filesystem::path& path, std::string_view expected);

// "items/<id>?baseRevision=<rev>&deletionKind=migration", with the replacement's synced id and revision
// when a replacement key is given ("迁移替代项尚未同步：" + key when it has no record yet).
Result<std::string> migration_delete_path(const RemoteItem& legacy,
                                          const std::optional<std::string>& replacement_key,
                                          const SyncState& state);

}  // namespace tarvo::server::cloud_sync
