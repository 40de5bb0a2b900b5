// A sync scan that meets a conversation whose record went away under it (deleted while the scan ran) tells
// that from a record that is there but damaged: the first is left for the next cycle, which sees the
// deletion, and the scan goes on; the second stops the scan with a sentence in Chinese naming the
// conversation (the status's last error and the badge then say the same).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/local_items_pass.h"
#include "storage/file_store/paths.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;

class StoreWritersThroughOwner : public ::testing::Test, protected testing::StoreHome {
 protected:
  Result<LocalScan> scan() {
    return sync_local_items_pass(store(), {data_home(), user_root(), {"conversation"}, {}, std::nullopt});
  }
};

TEST_F(StoreWritersThroughOwner, AConversationGoneUnderTheScanIsHeldAndADamagedOneIsSaidInChinese) {
  conversation("kept");
  conversation("gone");
  // Deleted under the scan: the listing still names it, its record and backup are gone.
  std::error_code ec;
  fs::remove(conversation_dir("gone") / "conv.json", ec);
  fs::remove(storage::file_store::with_appended_extension(conversation_dir("gone") / "conv.json", "bak"), ec);
  auto scanned = scan();
  ASSERT_TRUE(scanned) << scanned.error().full_text();
  std::set<std::string> keys;
  for (const auto& item : scanned->items) keys.insert(local_item_key(item));
  EXPECT_EQ(keys, std::set<std::string>{"conversation\nkept"});
  EXPECT_TRUE(scanned->held_keys.contains("conversation\ngone")) << "not taken for a local deletion yet";

  conversation("damaged");
  tarvo::testing::write_text_file(conversation_dir("damaged") / "conv.json", "{broken");
  fs::remove(storage::file_store::with_appended_extension(conversation_dir("damaged") / "conv.json", "bak"), ec);
  auto failed = scan();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("对话记录无法读取（文件已损坏且没有可用的备份），请检查对话 damaged"))
      << failed.error().full_text();
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
