// The cycle's bookkeeping: which revision is later, when the change cursor moves, the removal of an item's
// entries after its cloud deletion, and the conflict fingerprint.
#include "server/cloud_sync/sync_bookkeeping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "platform/files.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using Rev = std::optional<std::string>;

TEST(SyncBookkeeping, LaterRevisionRows) {
  struct Row {
    Rev a, b, later;
  };
  // Revisions compare as numbers but come back as they were spelled: "0012" is 12 and beats "9",
  // which a text comparison would prefer. The rows agree with counting unreadable text as 0 and
  // keeping the first on a tie, so "-1" against "0" gives "-1". 18446744073709551616 is one more
  // than 64 bits hold and loses to "1".
  const Row rows[] = {
      {"0012", "9", "0012"},
      {"9", "0012", "0012"},
      {"abc", "1", "1"},
      {"5", "abc", "5"},
      {"7", "7", "7"},
      {"+8", "7", "+8"},
      {nullopt, "3", "3"},
      {"3", nullopt, "3"},
      {nullopt, nullopt, nullopt},
      {"18446744073709551616", "1", "1"},
      {"-1", "0", "-1"},
      {"", "+", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a.value_or("<none>") + " / " + row.b.value_or("<none>"));
    EXPECT_EQ(later_revision(row.a, row.b), row.later);
  }
}

TEST(SyncBookkeeping, CursorRules) {
  // The values up to deferred go into the call; after_cursor, after_ignored and emptied are what
  // the state must show afterwards.
  struct Row {
    const char* what;
    Rev cursor, ignored, new_cursor;
    bool ids_given, settled, deferred;
    Rev after_cursor, after_ignored;
    bool emptied;
  };
  // Deferral holds everything back, whatever the rest says. An unsettled page does so only when
  // ids were selected: the third row is unsettled too, yet moves. The ignored revision survives
  // only if it equals the resulting cursor, so "8" is dropped when the cursor becomes "9".
  const Row rows[] = {
      {"deferred keeps everything", "5", "9", "9", false, true, true, "5", "9", false},
      {"unsettled selected page keeps everything", "5", "9", "9", true, false, false, "5", "9", false},
      {"moves and keeps an equal ignored revision", "5", "9", "9", false, false, false, "9", "9", true},
      {"moves and clears another ignored revision", "5", "8", "9", true, true, false, "9", nullopt, true},
      {"no new cursor keeps it", "5", "5", nullopt, false, true, false, "5", "5", true},
      {"no new cursor clears a different ignored revision", "5", "6", nullopt, false, true, false, "5",
       nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SyncState state;
    state.change_cursor = row.cursor;
    state.ignored_revision = row.ignored;
    // One entry is enough to see whether the call empties the list, which it does whenever it is
    // not held back, even without a new cursor.
    state.applied_deleted_item_ids = {"x"};
    advance_change_cursor(state, row.new_cursor, row.ids_given, row.settled, row.deferred);
    EXPECT_EQ(state.change_cursor, row.after_cursor);
    EXPECT_EQ(state.ignored_revision, row.after_ignored);
    EXPECT_EQ(state.applied_deleted_item_ids.empty(), row.emptied);
  }
}

TEST(SyncBookkeeping, PageSettledAndConflictFingerprint) {
  SyncState state;
  // The entry has the same id, revision and hash as the item in the page below, so that page
  // brings nothing new.
  state.items["memory\nm"] = SyncedItem{"i1", "3", "h", nullopt, false, "", nullopt};
  const auto page = nlohmann::json::parse(
      R"({"items":[{"id":"i1","category":"memory","logicalKey":"m","displayName":"n","revision":"3","contentSha256":"h","sizeBytes":1}],"deletedItemIds":["never-synced"]})");
  // The deleted id in the page has no entry in the state, so there is nothing left to remove for
  // it either.
  EXPECT_TRUE(change_page_settled(page, state));
  // Here the deleted id still has an entry, so the deletion has yet to be carried out.
  EXPECT_FALSE(change_page_settled(nlohmann::json::parse(R"({"deletedItemIds":["i1"]})"), state));
  EXPECT_FALSE(change_page_settled(nlohmann::json::parse(R"({"items":[{"id":"i1"}]})"), state));
  EXPECT_TRUE(change_page_settled(nlohmann::json::array(), state));

  SyncCycleSummary summary;
  finalize_conflict_fingerprint(summary);
  // Without conflicts the fingerprint stays unset instead of becoming the hash of an empty text.
  EXPECT_FALSE(summary.conflict_fingerprint);
  // The repeated "b" counts towards the three conflicts but enters the fingerprint once. The keys
  // are sorted as well, so the same set gives the same value in whatever order it was met.
  for (const char* key : {"b", "a", "b"}) record_sync_conflict(summary, key);
  EXPECT_EQ(summary.conflict_item_count, 3u);
  finalize_conflict_fingerprint(summary);
  EXPECT_EQ(summary.conflict_fingerprint, sha256_hex("a\nb"));
  EXPECT_TRUE(summary.conflict_parts.empty());
}

TEST(SyncBookkeeping, EntryRemovalUnderTheGuard) {
  const fs::path home = tarvo::testing::program_test_home().tarvo_home() / "sync-bookkeeping";
  auto storage = std::make_shared<storage::CurrentUserStorage>(home);
  ASSERT_TRUE(storage->activate(5, 6));
  // The guard belongs to this activation of the account, so it has to be taken after activate().
  auto guard = capture_account_guard(storage);
  ASSERT_TRUE(guard);
  const fs::path base =
      storage->paths()->user_root / "cloud-storage" / "bases" / (sha256_hex("memory\nm") + ".bin");
  fs::create_directories(base.parent_path());
  {
    // The inner scope closes the file before the removal is tried, because an open file cannot be
    // deleted on every platform.
    auto file = platform::File::create_truncate(base);
    ASSERT_TRUE(file);
  }
  SyncState state;
  state.items["memory\nm"] = SyncedItem{"i1", "3", "h", nullopt, false, "", nullopt};
  state.pending_uploads["memory\nm"] = PendingUpload{"f", 1, 1, "", ""};
  // One call drops the item, its pending upload and the base file, and notes the cloud id as an
  // applied deletion. The base file is found by the hash of the item's key.
  ASSERT_TRUE(
      commit_item_entry_removal_if_account_current(*guard, state, "memory\nm", true, std::string("i1")));
  EXPECT_TRUE(state.items.empty());
  EXPECT_TRUE(state.pending_uploads.empty());
  EXPECT_EQ(state.applied_deleted_item_ids, std::deque<std::string>{"i1"});
  EXPECT_FALSE(fs::exists(base));

  state.items["memory\nn"] = SyncedItem{"i2", "3", "h", nullopt, false, "", nullopt};
  storage->deactivate();
  // The same two ids are activated again, and the old guard is refused all the same: it checks the
  // activation and not merely who is signed in.
  ASSERT_TRUE(storage->activate(5, 6));
  auto refused =
      commit_item_entry_removal_if_account_current(*guard, state, "memory\nn", true, std::string("i2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud_sync_stage=account_generation");
  // A refused commit leaves the state as it was, so the entry is still there.
  EXPECT_EQ(state.items.size(), 1u);
  storage->deactivate();
  fs::remove_all(home);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
