// Downloaded artifacts linked back into their conversations: relations checked, copy entry ids, one entry
// per file however often it is applied, and the record on the producing message.
#include "server/cloud_sync/artifact_linking.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/remote_item.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DownloadedArtifactLink : public ::testing::Test, protected testing::StoreHome {
 protected:
  UserScopePaths paths() const { return {data_home(), user_root()}; }
  RemoteItem artifact(std::string key) {
    RemoteItem item;
    item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
    item.category = "artifact";
    item.logical_key = std::move(key);
    item.content_sha256 = std::string(64, 'a');
    item.size_bytes = 2;
    item.parent_category = "conversation";
    item.parent_logical_key = "c1";
    item.artifact_id = "f1";
    item.source_message_id = "m1";
    return item;
  }
};

TEST_F(DownloadedArtifactLink, EntryIdRows) {
  RemoteItem item = artifact("k");
  EXPECT_EQ(downloaded_artifact_entry_id(item), "f1");
  item.artifact_id = std::string(70, 'a');
  item.id = "csitem_/" + std::string(70, 'b');
  item.copy_kind = "conflict";
  EXPECT_EQ(downloaded_artifact_entry_id(item), std::string(60, 'a') + "-csitem__" + std::string(52, 'b'));
}

TEST_F(DownloadedArtifactLink, RelationsAreCheckedAndOneEntryIsKept) {
  conversation("c1");
  message("c1", "m1", "assistant", json{{"text", "done"}});
  RemoteItem loose = artifact("loose.txt");
  loose.parent_category.reset();
  ASSERT_TRUE(apply_remote_item(store(), paths(), loose, "hi"));
  EXPECT_TRUE(fs::exists(user_root() / "downloads" / "loose.txt"));
  RemoteItem wrong = artifact("wrong.txt");
  wrong.parent_category = "project";
  auto refused = apply_remote_item(store(), paths(), wrong, "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "云端产物的对话关系无效");
  RemoteItem unsafe = artifact("unsafe.txt");
  unsafe.parent_logical_key = "../c1";
  EXPECT_EQ(apply_remote_item(store(), paths(), unsafe, "hi").error().message(), "云端记录 ID 不安全");

  RemoteItem item = artifact("sub/README");
  item.size_bytes = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(apply_remote_item(store(), paths(), item, "hi"));
  ASSERT_TRUE(apply_remote_item(store(), paths(), item, "hi"));
  auto entries = storage::file_store::FileStore::load_file_entries(store().root(), "c1").value();
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.id, "f1");
  EXPECT_EQ(entry.stored_path, "sub/README");
  EXPECT_EQ(entry.file_type, "file");
  EXPECT_EQ(entry.file_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(entry.storage_scope, "workspace");
  ASSERT_TRUE(entry.storage_root);
  EXPECT_EQ(entry.storage_root->kind, "cloudDownload");
  EXPECT_EQ(entry.storage_root->display_name, "云端下载");
  EXPECT_EQ(entry.cloud_sync_logical_key, "sub/README");
  EXPECT_EQ(entry.message_id, "m1");
  auto messages = storage::file_store::load_conversation_messages(store().root(), "c1").value();
  const json& files = messages.at(0).content["generatedFiles"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], "f1");
  EXPECT_EQ(files[0]["filePath"], (user_root() / "downloads" / "sub" / "README").string());
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
