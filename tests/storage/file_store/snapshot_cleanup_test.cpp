// Every state a crash can leave while a committed snapshot transaction is cleaned up, or before its commit
// marker: the store opens again and holds the old or the new conversation, never a mix.
#include <gtest/gtest.h>

#include "common/json_record.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/snapshot_commit.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

class SnapshotCleanup : public test::StoreTest {
 protected:
  static ConversationMeta meta(std::string title) {
    ConversationMeta m;
    m.id = "c1";
    m.title = std::move(title);
    m.created_at = "2024-01-01T00:00:00+00:00";
    m.updated_at = "2024-02-01T00:00:00+00:00";
    m.source = ConversationSource::employee("e1");
    return m;
  }
  static StoredMessage message(std::string id) {
    StoredMessage m;
    m.id = std::move(id);
    m.conversation_id = "c1";
    m.role = "user";
    m.content = "hello";
    m.created_at = "2024-01-01T00:00:00+00:00";
    m.sequence = 1;
    return m;
  }
  std::vector<std::optional<std::string>> live() {
    std::vector<std::optional<std::string>> out;
    for (const auto& path : conversation_snapshot_entries(root_, "c1"))
      out.push_back(exists(path) ? std::optional<std::string>(read_bytes(path)) : std::nullopt);
    return out;
  }
  void set_live(const std::vector<std::optional<std::string>>& state) {
    const auto entries = conversation_snapshot_entries(root_, "c1");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::error_code ec;
      fs::remove(entries[i], ec);
      if (state[i]) write_bytes(entries[i], *state[i]);
    }
  }
};

TEST_F(SnapshotCleanup, EveryInterruptedCleanupStateOpens) {
  {
    FileStore store(root_);
    ASSERT_TRUE(store.commit_conversation_snapshot(meta("old"), {message("m-old")}));
  }
  const auto old_state = live();
  {
    FileStore store(root_);
    ASSERT_TRUE(store.commit_conversation_snapshot(meta("new"), {message("m-new")}));
  }
  const auto new_state = live();
  ASSERT_NE(old_state, new_state);

  // The transaction folder as the commit leaves it just before its clean-up.
  const fs::path tx = conversation_snapshot_transaction_dir(root_);
  ConversationSnapshotTransaction manifest;
  manifest.conversation_id = "c1";
  manifest.conversation_dir_existed = true;
  std::vector<std::string> files = {"manifest.json", "committed"};
  for (std::size_t i = 0; i < old_state.size(); ++i) {
    manifest.existing_files.push_back(old_state[i].has_value());
    if (old_state[i]) files.push_back("backup-" + std::to_string(i));
  }
  ASSERT_GE(files.size(), 4u);
  auto build_tx = [&] {
    fs::remove_all(tx);
    write_bytes(tx / "manifest.json", to_json_text(encode(manifest)));
    write_bytes(tx / "committed", "v1");
    for (std::size_t i = 0; i < old_state.size(); ++i)
      if (old_state[i]) write_bytes(tx / ("backup-" + std::to_string(i)), *old_state[i]);
  };

  // Every subset of the folder's files already removed, the live files as the new snapshot left them.
  for (std::uint32_t gone = 0; gone < (1u << files.size()); ++gone) {
    build_tx();
    bool manifest_left = true, committed_left = true, backups_left = true;
    std::string removed;
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (!(gone & (1u << f))) continue;
      fs::remove(tx / files[f]);
      removed += files[f] + " ";
      if (f == 0)
        manifest_left = false;
      else if (f == 1)
        committed_left = false;
      else
        backups_left = false;
    }
    SCOPED_TRACE("removed: " + removed);
    set_live(new_state);
    auto opened = FileStore::open(root_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_FALSE(exists(tx));
    // Only a transaction that was never marked committed and can still be undone is rolled back.
    const bool rolled_back = manifest_left && !committed_left && backups_left;
    EXPECT_EQ(live(), rolled_back ? old_state : new_state);
  }
}

TEST_F(SnapshotCleanup, ACommitLeavesNoTransactionBehind) {
  FileStore store(root_);
  ASSERT_TRUE(store.commit_conversation_snapshot(meta("one"), {message("m1")}));
  ASSERT_TRUE(store.commit_conversation_snapshot(meta("two"), {message("m2")}));
  EXPECT_FALSE(exists(conversation_snapshot_transaction_dir(root_)));
  EXPECT_TRUE(FileStore::open(root_));
}

}  // namespace
}  // namespace tarvo::storage::file_store
