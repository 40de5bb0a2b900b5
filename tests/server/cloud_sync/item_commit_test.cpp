// Commits of agreed items (a file changed meanwhile caught by the verified base), preserved upload copies
// of files and conversations, and the artifacts a preserved conversation takes along.
#include "server/cloud_sync/item_commit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/preserved_artifacts.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_base.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/projects/memory_entry_file.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::write_text_file;

class ItemCommit : public ::testing::Test, protected testing::StoreHome {
 protected:
  UserScopePaths paths() const { return {data_home(), user_root()}; }
  static RemoteItem remote(std::string category, std::string key, std::string hash) {
    RemoteItem item;
    item.id = "csitem_BBBBBBBBBBBBBBBBBBBBBBBB";
    item.category = std::move(category);
    item.logical_key = std::move(key);
    item.revision = "r9";
    item.content_sha256 = std::move(hash);
    return item;
  }
  SyncState state_;
};
using PreservedArtifacts = ItemCommit;

TEST_F(ItemCommit, VerifiedBaseCatchesAFileChangedMeanwhile) {
  const fs::path file = user_root() / "skills" / "demo" / "SKILL.md";
  write_text_file(file, "first");
  LocalSyncItem local;
  local.category = "skill";
  local.logical_key = "demo/SKILL.md";
  local.local_path = file;
  local.content_sha256 = projects::sha256_file_hex(file).value();
  write_text_file(file, "edited after the scan");
  auto changed = commit_downloaded_file(paths(), state_, "skill\ndemo/SKILL.md",
                                        remote("skill", "demo/SKILL.md", local.content_sha256), local);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "同步文件在处理期间发生变化，将在下一轮重试");
  EXPECT_TRUE(state_.items.empty());
  const fs::path base = sync_base_path(user_root(), "skill\ndemo/SKILL.md");
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(base.string() + ".tmp"));

  local.content_sha256 = projects::sha256_file_hex(file).value();
  ASSERT_TRUE(commit_downloaded_file(paths(), state_, "skill\ndemo/SKILL.md",
                                     remote("skill", "demo/SKILL.md", std::string(64, 'r')), local));
  EXPECT_EQ(storage::read_file_bytes(base).value(), "edited after the scan");
  EXPECT_EQ(state_.items.at("skill\ndemo/SKILL.md").revision, "r9");
  EXPECT_EQ(state_.items.at("skill\ndemo/SKILL.md").local_content_sha256, local.content_sha256);
}

TEST_F(ItemCommit, StructuredCommitsWriteTheManagedMarker) {
  LocalSyncItem local;
  local.category = "employee";
  local.logical_key = "e1";
  local.content = "{\"id\":\"e1\"}";
  local.content_sha256 = "h";
  ASSERT_TRUE(commit_downloaded_file(paths(), state_, "employee\ne1", remote("employee", "e1", "c"), local));
  EXPECT_TRUE(fs::exists(managed_execution_marker_path(user_root(), "employee", "e1")));
  EXPECT_EQ(storage::read_file_bytes(sync_base_path(user_root(), "employee\ne1")).value(), local.content);
  ASSERT_TRUE(commit_downloaded_bytes(paths(), state_, "schedule\ns1", remote("schedule", "s1", "c"),
                                      cloud_storage::DownloadedBytes{"{}"}, "fp"));
  EXPECT_EQ(state_.items.at("schedule\ns1").local_content_sha256, "fp");
  EXPECT_TRUE(fs::exists(managed_execution_marker_path(user_root(), "schedule", "s1")));
}

TEST_F(ItemCommit, PreservedCopyOfASkillFile) {
  const fs::path file = user_root() / "skills" / "demo" / "notes.md";
  write_text_file(file, "mine");
  const std::string hash = projects::sha256_file_hex(file).value();
  LocalSyncItem local;
  local.category = "skill";
  local.logical_key = "demo/notes.md";
  local.local_path = file;
  local.content_sha256 = hash;
  state_.items["skill\ndemo/notes.md"] = SyncedItem{};
  RemoteItem copy = remote("skill", ".cloud-conflicts/csitem_BBBBBBBBBBBBBBBBBBBBBBBB/demo/notes.md", hash);
  copy.copy_kind = "conflict";
  auto dropped = apply_downloaded_item(store(), paths(), state_, "skill\ndemo/notes.md", local, copy);
  ASSERT_TRUE(dropped) << dropped.error().full_text();
  EXPECT_TRUE(dropped->empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(storage::read_file_bytes(user_root() / "skills" / copy.logical_key).value(), "mine");
  EXPECT_FALSE(state_.items.contains("skill\ndemo/notes.md"));
  EXPECT_EQ(state_.items.at("skill\n" + copy.logical_key).copy_kind, "conflict");
}

TEST_F(PreservedArtifacts, IdRowsAndAConversationCopyTakesItsFiles) {
  EXPECT_EQ(preserved_artifact_id("a", "b", "legacy-artifact-x").rfind("legacy-artifact-conflict-", 0), 0u);
  EXPECT_EQ(preserved_artifact_id("a", "b", "legacy-artifact").rfind("conflict-artifact-", 0), 0u);
  EXPECT_EQ(preserved_artifact_id("a", "b", "f").size(), std::string("conflict-artifact-").size() + 32);
  EXPECT_EQ(preserved_artifact_id("a", "b", "f"), preserved_artifact_id("a", "b", "f"));
  EXPECT_NE(preserved_artifact_id("a", "b", "f"), preserved_artifact_id("a", "c", "f"));

  conversation("c1");
  message("c1", "m1", "assistant",
          json{{"text", "see [r](tarvo-artifact://f1)"}, {"generatedFiles", json::array({{{"id", "f1"}}})}});
  generated("c1", "f1", "generated/r.txt", "report", std::string("m1"));
  generated("c1", "f2", "generated/missing.txt", std::nullopt, std::string("m1"));
  auto scan = sync_local_items_pass(store(), {data_home(), user_root(), {"conversation"}, {}, {}});
  ASSERT_TRUE(scan);
  const LocalSyncItem local = scan->items.at(0);
  RemoteItem copy = remote("conversation", "c1-copy", local.content_sha256);
  copy.copy_kind = "conflict";
  state_.items["artifact\ngenerated/c1/f1/r.txt"] = SyncedItem{};
  auto dropped = apply_downloaded_item(store(), paths(), state_, "conversation\nc1", local, copy);
  ASSERT_TRUE(dropped) << dropped.error().full_text();
  EXPECT_EQ(*dropped, (std::vector<std::string>{"artifact\ngenerated/c1/f1/r.txt",
                                                "artifact\ngenerated/c1/f2/missing.txt"}));
  EXPECT_FALSE(state_.items.contains("artifact\ngenerated/c1/f1/r.txt"));
  EXPECT_FALSE(storage::file_store::load_conversation_meta(store().root(), "c1"));
  const std::string new_id = preserved_artifact_id("c1", "c1-copy", "f1");
  auto entry = storage::file_store::find_generated_file_value(store().root(), new_id, "c1-copy").value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(storage::read_file_bytes(conversation_dir("c1-copy") / "generated" / "r.txt").value(), "report");
  EXPECT_FALSE(storage::file_store::find_generated_file_value(
                   store().root(), preserved_artifact_id("c1", "c1-copy", "f2"), "c1-copy")
                   .value());
  auto messages = storage::file_store::load_conversation_messages(store().root(), "c1-copy").value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content["generatedFiles"][0]["id"], new_id);
  // The link followed the new id and then, through the file's record, its place in the copy.
  EXPECT_EQ(messages[0].content["text"],
            "see [r](<" + (conversation_dir("c1-copy") / "generated" / "r.txt").string() + ">)");
  EXPECT_TRUE(state_.items.contains("conversation\nc1-copy"));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
