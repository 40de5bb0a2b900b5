/*
 * Answers the questions that decide whether an old cloud item can give way to its replacement:
 * whether the replacement exists, whether it carries the same content, and whether it is in step
 * with the sync state. The checks work on the local index, the remote index and the recorded state
 * without changing them. Once an item may go, migration_delete_path builds the request that
 * deletes it and names the replacement.
 */
#include "server/cloud_sync/legacy_retirement.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/path_text.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_entry_file.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

bool held_by_either(const std::string& key, const LocalIndex& local, const RemoteIndex& remote) {
  return local.contains(key) || remote.contains(key);
}

// The local hash is recorded separately when it differs from the cloud's; without one, the cloud
// content's hash stands for both.
std::string synced_local_hash(const SyncedItem& synced) {
  return synced.local_content_sha256.value_or(synced.content_sha256);
}

}  // namespace

std::optional<MigrationEntry> migration_entry_of(const LegacyMemoryMigration& decision) {
  const auto* replace = std::get_if<LegacyMemoryReplace>(&decision);
  if (replace == nullptr) return std::nullopt;
  // A legacy memory index is rebuilt from its entries and carries nothing else, so once its replacements
  // are in clean sync it is trusted as carried over; without this an index replaced by two or more entries
  // (which has no single content to compare) could never retire and stayed a conflict for ever.
  return MigrationEntry{replace->keys, replace->content_hash, replace->is_index};
}

// A category that is unknown or has no nested items gives an empty target, which is a success;
// errors come from the kind's own function.
Result<std::optional<NestedSkillTarget>> nested_skill_item_target(const fs::path& user_root,
                                                                  const RemoteItem& remote) {
  const SyncItemKind* kind = find_sync_item_kind(remote.category);
  if (kind == nullptr || kind->nested_item_target == nullptr) return std::optional<NestedSkillTarget>();
  return kind->nested_item_target(user_root, remote);
}

bool skill_folder_present_locally(const std::optional<NestedSkillTarget>& target, const LocalIndex& local) {
  return target && local.contains(target->folder_key);
}

// Not the opposite of skill_folder_present_locally: a folder known to the remote index alone is
// neither present locally nor absent. No target counts as absent.
bool skill_folder_absent(const std::optional<NestedSkillTarget>& target, const LocalIndex& local,
                         const RemoteIndex& remote) {
  return !target || !held_by_either(target->folder_key, local, remote);
}

// One key found in neither index is enough for true. No entry or no key list also counts as
// missing, but an empty list does not, as there is nothing to look up.
bool migration_replacement_missing(const std::optional<MigrationEntry>& entry, const LocalIndex& local,
                                   const RemoteIndex& remote) {
  if (!entry || !entry->replacement_keys) return true;
  for (const auto& key : *entry->replacement_keys)
    if (!held_by_either(key, local, remote)) return true;
  return false;
}

bool migration_replacement_verified(const MigrationEntry& entry, const LocalIndex& local,
                                    const RemoteIndex& remote, std::string_view legacy_hash) {
  if (entry.trusted) return true;
  if (entry.verified_hash && *entry.verified_hash == legacy_hash) return true;
  // Two or more replacements have no single hash to set against the legacy one, so they pass just
  // through the trusted flag or the verified hash above.
  if (!entry.replacement_keys || entry.replacement_keys->size() != 1) return false;
  const std::string& key = entry.replacement_keys->front();
  // A local replacement decides alone: if its hash differs, a matching remote one is not
  // consulted.
  if (auto found = local.find(key); found != local.end()) return found->second.content_sha256 == legacy_hash;
  if (auto found = remote.find(key); found != remote.end())
    return found->second.content_sha256 == legacy_hash;
  return false;
}

bool item_in_clean_sync(const std::string& key, const SyncState& state, const LocalIndex& local,
                        const RemoteIndex& remote) {
  // A key with no sync record, a recorded conflict or a copy kind is not in clean sync, whatever
  // the indexes hold.
  const auto synced = state.items.find(key);
  if (synced == state.items.end() || synced->second.has_conflict || !synced->second.copy_kind.empty())
    return false;
  const SyncedItem& record = synced->second;
  // With a local item, its content hash settles the answer. The stricter comparison of id,
  // revision, hash and metadata below is for items held by the cloud alone.
  if (auto found = local.find(key); found != local.end())
    return found->second.content_sha256 == synced_local_hash(record);
  const auto found = remote.find(key);
  if (found == remote.end()) return false;
  const RemoteItem& item = found->second;
  const std::string kind = effective_copy_kind(item);
  if (item.has_conflict || kind == "conflict" || kind == "restore") return false;
  return item.id == record.item_id && item.revision == record.revision &&
         item.content_sha256 == record.content_sha256 && synced_matches_remote_meta(record, item);
}

Result<bool> local_file_has_sha256(const fs::path& path, std::string_view expected) {
  struct stat st {};
  // lstat does not follow a link, so a link to a file with the right content still gives false. A
  // missing path is an answer, false, while other failures such as denied access are errors.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(std::error_code(errno, std::generic_category()).message() + ": " + path.string());
  }
  if (!S_ISREG(st.st_mode)) return false;  // folders, links and other special files
  auto digest = projects::sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  return *digest == expected;
}

// Legacy item "a1" at revision "7" gives "items/a1?baseRevision=7&deletionKind=migration"; a
// replacement adds its id and revision.
Result<std::string> migration_delete_path(const RemoteItem& legacy,
                                          const std::optional<std::string>& replacement_key,
                                          const SyncState& state) {
  std::string path = "items/" + legacy.id + "?baseRevision=" + percent_encode_segment(legacy.revision) +
                     "&deletionKind=migration";
  if (!replacement_key) return path;
  const auto synced = state.items.find(*replacement_key);
  // A named replacement without a sync record stops the deletion, because its item id and revision
  // are read from that record.
  if (synced == state.items.end()) return fail("迁移替代项尚未同步：" + *replacement_key);
  path += "&replacementItemId=" + percent_encode_segment(synced->second.item_id) +
          "&replacementRevision=" + percent_encode_segment(synced->second.revision);
  return path;
}

}  // namespace tarvo::server::cloud_sync
