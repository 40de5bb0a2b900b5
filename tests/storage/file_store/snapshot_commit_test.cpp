// Snapshot transactions on a real root: commits, rollbacks and the recovery of every leftover state.
#include <nlohmann/json.hpp>

#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/snapshot_commit.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that run a real commit or hand-build the transaction folder an interrupted one
// leaves. Snapshot files are compared as raw bytes, so a rollback passes only if it restores them
// exactly and leaves absent files absent.
class SnapshotCommit : public test::StoreTest {
 protected:
  fs::path tx() { return conversation_snapshot_transaction_dir(root_); }
  static ConversationMeta meta(std::string id, std::string title = "Cloud") {
    ConversationMeta m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.created_at = "2024-01-01T00:00:00+00:00";
    m.updated_at = "2024-02-01T00:00:00+00:00";
    m.source = ConversationSource::employee("e1");
    return m;
  }
  // The owner is a parameter so that a test can slip in a message of another conversation. Every
  // message gets sequence 1, so two messages of one snapshot can differ by id alone.
  static StoredMessage msg(std::string id, std::string conversation) {
    StoredMessage m;
    m.id = std::move(id);
    m.conversation_id = std::move(conversation);
    m.role = "user";
    m.content = "hello";
    m.created_at = "2024-01-01T00:00:00+00:00";
    m.sequence = 1;
    return m;
  }
  // Every file of the six snapshot positions, "<absent>" for a missing one.
  std::vector<std::string> snapshot_state(std::string_view id) {
    std::vector<std::string> out;
    // The order of these entries is also the numbering of the backup-N files and of the manifest's
    // existing_files flags: 0 is index.json, 2 is conv.json and 5 is the snapshot marker.
    for (const auto& path : conversation_snapshot_entries(root_, ConversationId::parse(id).value()))
      out.push_back(exists(path) ? read_bytes(path) : "<absent>");
    return out;
  }
  // Takes raw text instead of encoding a manifest, so that empty, malformed and array-form
  // manifests can be planted as well.
  void manifest(std::string_view text) { write_bytes(tx() / "manifest.json", text); }
};

TEST_F(SnapshotCommit, LeftoverTransactionOfANewConversationIsUndoneAtOpen) {
  // The index as the interrupted commit left it, and as it was before (in step with the folders).
  write_bytes(root_ / "index.json",
              R"({"conversations":[{"id":"c9","title":"t","updatedAt":"u","isArchived":false}]})");
  const std::string before = "{\n  \"conversations\": []\n}";
  write_bytes(tx() / "backup-0", before);
  // Flag 0 is true, so index.json comes back from backup-0. The five false flags stand for files
  // that did not exist before, so a rollback deletes them, index.json.bak among them. With
  // conversation_dir_existed false the c9 folder goes too.
  manifest(R"({"version":1,"conversation_id":"c9","conversation_dir_existed":false,)"
           R"("existing_files":[true,false,false,false,false,false]})");
  write_bytes(conversation_dir(root_, "c9") / "conv.json", "{}");
  write_bytes(conversation_dir(root_, "c9") / "messages.jsonl", "");
  write_bytes(root_ / "index.json.bak", "partial");

  ASSERT_TRUE(FileStore::open(root_));
  EXPECT_EQ(read_bytes(root_ / "index.json"), before);
  EXPECT_FALSE(exists(root_ / "index.json.bak"));
  EXPECT_FALSE(exists(conversation_dir(root_, "c9")));
  EXPECT_FALSE(exists(tx()));
}

// Recovery restores the backups only when a manifest is present and the committed marker is not.
// Backups without a manifest, or a marked transaction, leave the live file at "new". The
// transaction folder is gone after each of the three.
TEST_F(SnapshotCommit, RecoveryActsOnEveryLeftoverState) {
  struct Case {
    const char* name;
    bool manifest, committed;
    bool live_restored;
  };
  for (const Case& c : {Case{"backups_only", false, false, false}, Case{"committed", true, true, false},
                        Case{"manifest_without_marker", true, false, true}}) {
    SCOPED_TRACE(c.name);
    // All cases share one root, so each writes the live file and the backup again; the recovery of
    // the case before has already removed the transaction folder.
    write_bytes(conversation_dir(root_, "c1") / "conv.json", "new");
    write_bytes(tx() / "backup-2", "old");
    if (c.manifest)
      manifest(R"({"version":1,"conversation_id":"c1","conversation_dir_existed":true,)"
               R"("existing_files":[false,false,true,false,false,false]})");
    if (c.committed) write_bytes(tx() / "committed", "v1");
    ASSERT_TRUE(recover_conversation_snapshot_transaction(root_));
    EXPECT_EQ(read_bytes(conversation_dir(root_, "c1") / "conv.json"), c.live_restored ? "old" : "new");
    EXPECT_FALSE(exists(tx()));
    EXPECT_TRUE(exists(conversation_dir(root_, "c1")));
  }
}

// Committing over an existing conversation replaces its title and messages, and repeating the same
// commit must not change the stored conversation.
TEST_F(SnapshotCommit, CommitReplacesTheConversationAndKeepsOneIndexEntry) {
  auto store = FileStore::open(root_).value();
  ASSERT_TRUE(store->ensure_conversation("c1", "Local"));
  auto entries = read_global_index(root_).value();
  // Puts a second entry for c1 into the index. The commit has to replace both, which the later
  // check for exactly one entry proves.
  entries.push_back(entries[0]);
  ASSERT_TRUE(write_global_index(global_index_path(root_), entries));

  const auto m = meta("c1");
  const std::vector<StoredMessage> messages = {msg("m1", "c1"), msg("m2", "c1")};
  ASSERT_TRUE(store->commit_conversation_snapshot(m, messages));
  const auto once = snapshot_state("c1");
  ASSERT_TRUE(store->commit_conversation_snapshot(m, messages));
  // Only positions 2 and 4 are compared between the two identical commits; position 2 is
  // conv.json.
  EXPECT_EQ(snapshot_state("c1")[2], once[2]);
  EXPECT_EQ(snapshot_state("c1")[4], once[4]);
  EXPECT_EQ(read_bytes(snapshot_marker_path(root_, "c1")), "v1");
  EXPECT_FALSE(exists(tx()));

  auto index = read_global_index(root_).value();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].title, "Cloud");
  EXPECT_EQ(index[0].kind, ConversationKind::Employee);
  auto read = read_conversation_messages(root_, "c1");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read_conversation_meta(root_, "c1")->title, "Cloud");
}

// The first message is valid and the second belongs to "other", so the commit fails on its own
// input. The store itself must then undo the transaction, without waiting for the next open.
TEST_F(SnapshotCommit, ForeignMessageRollsBackConvAndIndexByteForByte) {
  auto store = FileStore::open(root_).value();
  ASSERT_TRUE(store->ensure_conversation("c1", "Local"));
  ASSERT_TRUE(store->update_conversation_title("c1", "Local 2"));
  const auto before = snapshot_state("c1");
  auto done = store->commit_conversation_snapshot(meta("c1"), {msg("m1", "c1"), msg("m2", "other")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Invalid structure: cloud message conversation id mismatch");
  EXPECT_EQ(snapshot_state("c1"), before);
  EXPECT_FALSE(exists(tx()));

  // A conversation that did not exist before goes away entirely, index files included.
  auto fresh = FileStore(dir_.path() / "fresh");
  // This store is constructed but not opened, so no index exists beforehand. Rolling back
  // therefore means deleting index.json and its backup, not restoring them.
  ASSERT_FALSE(fresh.commit_conversation_snapshot(meta("n1"), {msg("m1", "zzz")}));
  EXPECT_FALSE(exists(conversation_dir(fresh.root(), "n1")));
  EXPECT_FALSE(exists(fresh.root() / "index.json"));
  EXPECT_FALSE(exists(fresh.root() / "index.json.bak"));
}

TEST_F(SnapshotCommit, CloudIdsAreCheckedBeforeAnythingIsWritten) {
  auto store = FileStore(root_);
  // The last id is built with an explicit length of 3, because a plain literal would end at the
  // zero byte and become the valid id "a". The 129-character id is one over the limit; 128 is
  // accepted below.
  const std::vector<std::string> refused = {
      "", ".", "..", "a/b", "a\\b", std::string(129, 'x'), std::string("a\0b", 3)};
  for (const auto& id : refused) {
    auto done = store.commit_conversation_snapshot(meta(id), {});
    ASSERT_FALSE(done) << id;
    EXPECT_EQ(done.error().message(), "invalid cloud conversation id");
    // Neither the transaction folder nor the index may appear, so the id check has to come before
    // the first write.
    EXPECT_FALSE(exists(root_ / "cloud-storage" / "conversation-snapshot-transaction"));
    EXPECT_FALSE(exists(root_ / "index.json"));
  }
  ASSERT_TRUE(store.commit_conversation_snapshot(meta(std::string(128, 'x')), {}));
}

// A manifest that cannot be understood stops the open instead of being discarded, because deleting
// the folder would also delete the backups needed for a rollback.
TEST_F(SnapshotCommit, BadManifestsFailTheOpenAndKeepTheFolder) {
  struct Case {
    const char* name;
    std::string manifest;
    const char* error;
  };
  const std::string six = R"("existing_files":[false,false,false,false,false,false])";
  // Readable manifests with another version or without exactly six flags are "unsupported". Empty
  // text and a repeated key are "invalid", even though both copies of the key agree. An unsafe id
  // gets the same error as in a commit.
  const std::vector<Case> cases = {
      {"version_2", R"({"version":2,"conversation_id":"c1","conversation_dir_existed":true,)" + six + "}",
       "unsupported conversation snapshot transaction manifest"},
      {"five_flags",
       R"({"version":1,"conversation_id":"c1","conversation_dir_existed":true,"existing_files":[false,false,false,false,false]})",
       "unsupported conversation snapshot transaction manifest"},
      {"empty", "", "invalid conversation snapshot transaction manifest"},
      {"duplicate_key",
       R"({"version":1,"version":1,"conversation_id":"c1","conversation_dir_existed":true,)" + six + "}",
       "invalid conversation snapshot transaction manifest"},
      {"unsafe_id", R"({"version":1,"conversation_id":"..","conversation_dir_existed":true,)" + six + "}",
       "invalid cloud conversation id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.manifest);
    auto opened = FileStore::open(root_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_TRUE(exists(tx() / "manifest.json"));
  }
}

// The manifest may also be an array, with the fields by position: version, conversation id,
// whether the folder existed, then the six flags.
TEST_F(SnapshotCommit, ArrayManifestAndMissingBackup) {
  write_bytes(conversation_dir(root_, "c1") / "messages.snapshot-current", "new");
  write_bytes(tx() / "backup-5", "old marker");
  write_bytes(tx() / "backup-0", "idx");
  manifest(R"([1,"c1",true,[true,false,false,false,false,true]])");
  ASSERT_TRUE(recover_conversation_snapshot_transaction(root_));
  EXPECT_EQ(read_bytes(root_ / "index.json"), "idx");
  EXPECT_EQ(read_bytes(snapshot_marker_path(root_, "c1")), "old marker");
  EXPECT_FALSE(exists(tx()));

  // Backups are complete before the manifest exists: one that is gone means the transaction had ended and
  // only its clean-up was cut short, so the live files stay and the folder goes.
  write_bytes(snapshot_marker_path(root_, "c1"), "new");
  // Flag 0 is set but backup-0 is not written again; the first recovery removed it with the
  // folder. One missing backup is enough to leave everything alone, so backup-5 is not restored
  // either.
  write_bytes(tx() / "backup-5", "old marker");
  manifest(R"([1,"c1",true,[true,false,false,false,false,true]])");
  ASSERT_TRUE(recover_conversation_snapshot_transaction(root_));
  EXPECT_EQ(read_bytes(snapshot_marker_path(root_, "c1")), "new");
  EXPECT_FALSE(exists(tx()));
}

}  // namespace
}  // namespace tarvo::storage::file_store
