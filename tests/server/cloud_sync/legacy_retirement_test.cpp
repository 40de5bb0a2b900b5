// When a legacy cloud item may be deleted: single skill files and their folder, migrated memories and
// their replacements, clean sync of a record, the file hash test and the migration deletion's path.
#include "server/cloud_sync/legacy_retirement.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;

// Checks the retirement rules against hand-built rows and compares each verdict with the one
// written in the row. The two factories make bare items, and the tests file them in a local and a
// remote index under "category, newline, logical key". Skill targets, replacement lists and sync
// records use that same key form to find them, so a key spelled differently in one place would
// simply miss. The rules run on in-memory values apart from the file hash test, which writes real
// files in a temporary directory.
RemoteItem remote_item(std::string category, std::string key, std::string hash = "h") {
  RemoteItem item;
  item.id = "csitem_" + key;
  item.category = std::move(category);
  item.logical_key = std::move(key);
  item.revision = "1";
  item.content_sha256 = std::move(hash);
  return item;
}

// Unlike remote_item there is no default hash, so a caller has to state the value that the hash
// comparisons will see.
LocalSyncItem local_item(std::string category, std::string key, std::string hash) {
  LocalSyncItem item;
  item.category = std::move(category);
  item.logical_key = std::move(key);
  item.content_sha256 = std::move(hash);
  return item;
}

TEST(LegacyRetirement, NestedSkillTargets) {
  tarvo::testing::TempDir root;
  struct Row {
    std::string key;
    std::optional<std::string> original;
    const char* copy_kind;
    bool has_conflict;
    std::optional<std::string> folder_key;  // none: no target
    // An empty path means the row makes no claim about the local place. It does not expect an
    // empty path.
    const char* path;
  };
  // "writer" names the folder itself and "writer/" has nothing after the slash, so neither is a
  // nested file. The 200-character folder name appears in the folder key as "path-sha256:" plus
  // its hash, and a lookup by the plain name would miss it.
  const Row rows[] = {
      {"writer", std::nullopt, "", false, std::nullopt, ""},
      {"writer/", std::nullopt, "", false, std::nullopt, ""},
      {"writer/docs/a.md", std::nullopt, "", false, "skill\nwriter", "skills/writer/docs/a.md"},
      {".hidden/a.md", std::nullopt, "", false, std::nullopt, ""},
      {"_x/a.md", std::nullopt, "", false, std::nullopt, ""},
      {"writer/a.md", std::nullopt, "conflict", false, std::nullopt, ""},
      {"writer/a.md", std::nullopt, "restore", false, std::nullopt, ""},
      {"writer/a.md", std::nullopt, "", true, std::nullopt, ""},
      // The original key decides both the folder and the place.
      {"shortened/x", "poet/notes/b.md", "", false, "skill\npoet", "skills/poet/notes/b.md"},
      {std::string(200, 'w') + "/a.md", std::nullopt, "", false,
       "skill\npath-sha256:" + sha256_hex(std::string(200, 'w')), ""},
  };
  for (const auto& row : rows) {
    RemoteItem item = remote_item("skill", row.key);
    item.original_logical_key = row.original;
    item.copy_kind = row.copy_kind;
    item.has_conflict = row.has_conflict;
    auto target = nested_skill_item_target(root.path(), item);
    // There are two layers: the outer result fails for a bad key, while the inner optional is
    // empty when the item is simply not a nested skill file. Both are asserted before the target
    // is dereferenced below.
    ASSERT_TRUE(target) << row.key << ": " << target.error().full_text();
    ASSERT_EQ(target->has_value(), row.folder_key.has_value()) << row.key;
    if (!row.folder_key) continue;
    EXPECT_EQ((*target)->folder_key, *row.folder_key) << row.key;
    if (*row.path != '\0') {
      EXPECT_EQ((*target)->local_path, root.path() / row.path) << row.key;
    }
  }
  // The same key under another category succeeds with no target. Calling value() reads the inner
  // optional, which keeps this case apart from the error checked next.
  EXPECT_FALSE(nested_skill_item_target(root.path(), remote_item("memory", "writer/a.md")).value());
  // A key that climbs out of the skills folder is an error, not a target.
  EXPECT_FALSE(nested_skill_item_target(root.path(), remote_item("skill", "writer/../../x")));

  // The path stays empty because the two folder checks are exercised here by folder key alone.
  const std::optional<NestedSkillTarget> target = NestedSkillTarget{"skill\nwriter", {}};
  LocalIndex local;
  RemoteIndex remote;
  EXPECT_FALSE(skill_folder_present_locally(target, local));
  EXPECT_TRUE(skill_folder_absent(target, local, remote));
  EXPECT_TRUE(skill_folder_absent(std::nullopt, local, remote));
  // With the folder in the cloud only, both checks are false: it is not absent, yet it is not
  // present locally either. The two are not opposites and cannot replace each other.
  remote["skill\nwriter"] = remote_item("skill", "writer");
  EXPECT_FALSE(skill_folder_absent(target, local, remote));
  EXPECT_FALSE(skill_folder_present_locally(target, local));
  local["skill\nwriter"] = local_item("skill", "writer", "h");
  EXPECT_TRUE(skill_folder_present_locally(target, local));
  // Having no target never counts as present, even when the local index has entries.
  EXPECT_FALSE(skill_folder_present_locally(std::nullopt, local));
}

// Two separate questions are asked of each entry: whether a replacement is missing from both
// indexes, and whether the replacement is confirmed to hold the legacy content.
TEST(LegacyRetirement, MigrationReplacementRows) {
  LocalIndex local;
  local["memory\nlocal"] = local_item("memory", "local", "L");
  RemoteIndex remote;
  remote["memory\nremote"] = remote_item("memory", "remote", "R");
  using Keys = std::optional<std::vector<std::string>>;
  struct Row {
    // No list and an empty list differ: without a list the replacement counts as missing, with an
    // empty one it does not. Neither is verified.
    Keys keys;
    std::optional<std::string> verified;
    bool trusted;
    const char* legacy_hash;
    bool missing;
    bool verified_result;
  };
  // A single replacement is compared by its own hash: "memory\nlocal" has "L", so legacy hash "L"
  // is verified and "X" is not. With two replacements the match on "L" no longer counts. The last
  // row is missing and verified at once, so a verified result does not prove that the replacements
  // exist.
  const Row rows[] = {
      {std::nullopt, std::nullopt, false, "L", true, false},
      {std::vector<std::string>{}, std::nullopt, false, "L", false, false},
      {std::vector<std::string>{"memory\nlocal"}, std::nullopt, false, "L", false, true},
      {std::vector<std::string>{"memory\nlocal"}, std::nullopt, false, "X", false, false},
      // Only in the cloud: compared by the remote item's hash.
      {std::vector<std::string>{"memory\nremote"}, std::nullopt, false, "R", false, true},
      {std::vector<std::string>{"memory\ngone"}, std::nullopt, false, "L", true, false},
      // Two replacements: only the trusted flag or the verified hash confirm.
      {std::vector<std::string>{"memory\nlocal", "memory\nremote"}, std::nullopt, false, "L", false, false},
      {std::vector<std::string>{"memory\nlocal", "memory\nremote"}, "V", false, "V", false, true},
      {std::vector<std::string>{"memory\nlocal", "memory\ngone"}, std::nullopt, true, "Z", true, true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const MigrationEntry entry{row.keys, row.verified, row.trusted};
    EXPECT_EQ(migration_replacement_missing(entry, local, remote), row.missing) << i;
    EXPECT_EQ(migration_replacement_verified(entry, local, remote, row.legacy_hash), row.verified_result)
        << i;
  }
  EXPECT_TRUE(migration_replacement_missing(std::nullopt, local, remote));
  // A held-back migration yields no entry, so there is nothing to confirm a deletion with.
  EXPECT_FALSE(migration_entry_of(LegacyMemoryMigration(LegacyMemoryHeldBack{})));
  const auto replace =
      migration_entry_of(LegacyMemoryMigration(LegacyMemoryReplace{{"memory\nlocal"}, "H", false}));
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->replacement_keys, (std::vector<std::string>{"memory\nlocal"}));
  EXPECT_EQ(replace->verified_hash, "H");
  EXPECT_FALSE(replace->trusted) << "an entry is confirmed by its hash";
  // An index replaced by two entries has no hash of its own to compare: it is trusted.
  const auto index = migration_entry_of(
      LegacyMemoryMigration(LegacyMemoryReplace{{"memory\na", "memory\nb"}, std::nullopt, true}));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->trusted);
  // Neither "memory\na" nor "memory\nb" is in the indexes and the hash is arbitrary, so the
  // trusted flag alone decides.
  EXPECT_TRUE(migration_replacement_verified(*index, local, remote, "any"));
}

TEST(LegacyRetirement, CleanSyncRows) {
  const std::string key = "skill\nwriter";
  // The cloud and local hashes differ on purpose: a comparison with the wrong side would fail the
  // rows that expect a clean sync.
  const SyncedItem record{"csitem_w", "3", "cloud-hash", "local-hash", false, "", std::nullopt};
  struct Row {
    const char* what;
    std::optional<SyncedItem> synced;
    std::optional<std::string> local_hash;
    std::optional<RemoteItem> remote;
    bool clean;
  };
  SyncedItem conflicted = record;
  conflicted.has_conflict = true;
  SyncedItem copy = record;
  copy.copy_kind = "conflict";
  // remote_item sets its own id and revision "1", so both are overwritten to match the record. The
  // variants below start from this matching item.
  RemoteItem same = remote_item("skill", "writer", "cloud-hash");
  same.id = "csitem_w";
  same.revision = "3";
  RemoteItem moved = same;
  moved.revision = "4";
  RemoteItem conflict_copy = same;
  conflict_copy.is_conflict_copy = true;
  RemoteItem related = same;
  // Id, revision and hash still match the record here; only the relations differ, and that is
  // enough to refuse.
  related.parent_category = "conversation";
  related.parent_logical_key = "c1";
  related.artifact_id = "f1";
  // When a local item exists its hash decides: "other" is refused although the remote item still
  // matches. The remote item is consulted once the local one is gone, and then id, revision and
  // hash agreeing is not sufficient if it is a conflict copy.
  const Row rows[] = {
      {"no record", std::nullopt, "local-hash", std::nullopt, false},
      {"conflicted record", conflicted, "local-hash", std::nullopt, false},
      {"copy record, equal hashes", copy, "local-hash", same, false},
      {"local equals the synced local hash", record, "local-hash", std::nullopt, true},
      {"local changed", record, "other", same, false},
      {"remote only, same", record, std::nullopt, same, true},
      {"remote only, moved", record, std::nullopt, moved, false},
      {"remote only, a conflict copy", record, std::nullopt, conflict_copy, false},
      {"remote only, relations the record lacks", record, std::nullopt, related, false},
      {"neither side", record, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SyncState state;
    // An absent side leaves its map without the key, rather than holding an empty item that could
    // be compared.
    if (row.synced) state.items[key] = *row.synced;
    LocalIndex local;
    if (row.local_hash) local[key] = local_item("skill", "writer", *row.local_hash);
    RemoteIndex remote;
    if (row.remote) remote[key] = *row.remote;
    EXPECT_EQ(item_in_clean_sync(key, state, local, remote), row.clean) << row.what;
  }
}

TEST(LegacyRetirement, LocalFileHashTest) {
  tarvo::testing::TempDir dir;
  const fs::path file = dir.path() / "a.md";
  tarvo::testing::write_text_file(file, "legacy bytes");
  fs::create_directory(dir.path() / "folder");
  // The link leads to a file with the right bytes, so its refusal below comes from being a link
  // and not from its content.
  fs::create_symlink(file, dir.path() / "link.md");
  EXPECT_TRUE(local_file_has_sha256(file, sha256_hex("legacy bytes")).value());
  EXPECT_FALSE(local_file_has_sha256(file, sha256_hex("other bytes")).value());
  // A missing file, a folder and a link all give a successful "false". Calling value() would not
  // get that far if they were errors.
  EXPECT_FALSE(local_file_has_sha256(dir.path() / "missing.md", sha256_hex("legacy bytes")).value());
  EXPECT_FALSE(local_file_has_sha256(dir.path() / "folder", sha256_hex("legacy bytes")).value());
  EXPECT_FALSE(local_file_has_sha256(dir.path() / "link.md", sha256_hex("legacy bytes")).value());
}

TEST(LegacyRetirement, MigrationDeletePaths) {
  SyncState state;
  // Both the id and the revision contain reserved characters, so the expected query shows that
  // each is escaped: "n+1" becomes "n%2B1" and "7/8" becomes "7%2F8".
  state.items["memory\nnew"] = SyncedItem{"csitem_n+1", "7/8", "h", std::nullopt, false, "", std::nullopt};
  RemoteItem legacy = remote_item("memory", "old");
  legacy.id = "csitem_old";
  struct Row {
    const char* revision;
    // This is an index key, not an item id. The id and revision put in the query come from the
    // sync record stored under it.
    std::optional<std::string> replacement;
    std::string expected;
  };
  const Row rows[] = {
      {"12", std::nullopt, "items/csitem_old?baseRevision=12&deletionKind=migration"},
      {"1+2/3", std::nullopt, "items/csitem_old?baseRevision=1%2B2%2F3&deletionKind=migration"},
      {"5", "memory\nnew",
       "items/csitem_old?baseRevision=5&deletionKind=migration&replacementItemId=csitem_n%2B1"
       "&replacementRevision=7%2F8"},
  };
  for (const auto& row : rows) {
    legacy.revision = row.revision;
    auto path = migration_delete_path(legacy, row.replacement, state);
    ASSERT_TRUE(path) << path.error().full_text();
    EXPECT_EQ(*path, row.expected);
  }
  // A replacement with no sync record has no id or revision to send, so the result is an error and
  // not a path that leaves the replacement out. The message carries the key with its newline
  // intact.
  auto unsynced = migration_delete_path(legacy, std::string("memory\nlater"), state);
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().message(), "迁移替代项尚未同步：memory\nlater");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
