// The generated files of conversations as artifact items: keys, payloads, busy conversations, files that
// are missing or outside their root, and items the downloads step reported first.
#include "server/cloud_sync/generated_artifact_scan.h"

#include <gtest/gtest.h>

#include "server/cloud_sync/artifact_scan_support.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;

class GeneratedArtifactScan : public ::testing::Test, protected testing::StoreHome {
 protected:
  Status scan(const std::set<std::string>& known = {}, const std::set<std::string>& busy = {},
              const KeyFilter& filter = std::nullopt) {
    return scan_generated_artifacts(store(), known, items_, retained_, busy_keys_, busy, filter);
  }
  std::vector<LocalSyncItem> items_;
  std::set<std::string> retained_;
  std::set<std::string> busy_keys_;
};

TEST_F(GeneratedArtifactScan, KeyRows) {
  const std::string long_name(300, 'n');
  EXPECT_EQ(default_artifact_key("c/1", "f\\1", "a/b.txt"), "generated/c_1/f_1/a_b.txt");
  EXPECT_EQ(default_artifact_key("c", "f", long_name), "generated/c/f/" + std::string(80, 'n'));
}

TEST_F(GeneratedArtifactScan, ReportsTheLatestGeneratedFilesWithTheirPayload) {
  conversation("c1");
  message("c1", "m1", "assistant", "done");
  generated("c1", "f1", "generated/report.txt", "report", "m1");
  generated("c1", std::string("legacy-artifact-") + std::string(64, 'a'), "generated/old.txt", "old");
  generated("c1", "legacy-artifact", "generated/short.txt", "short");
  generated("c1", "gone", "generated/gone.txt", std::nullopt);
  generated("c1", "escape", "../../outside.txt", std::nullopt);
  tarvo::testing::write_text_file(store().root() / "outside.txt", "x");
  ASSERT_TRUE(scan());
  ASSERT_EQ(items_.size(), 3u);
  std::map<std::string, LocalSyncItem> by_id;
  for (const auto& item : items_) by_id[item.artifact->artifact_id] = item;
  const LocalSyncItem& report = by_id["f1"];
  EXPECT_EQ(report.category, "artifact");
  EXPECT_EQ(report.logical_key, "generated/c1/f1/report.txt");
  EXPECT_EQ(report.display_name, "report.txt");
  EXPECT_EQ(report.size_bytes, 6u);
  EXPECT_EQ(report.local_path, fs::canonical(conversation_dir("c1") / "generated" / "report.txt"));
  EXPECT_EQ(report.artifact->parent_logical_key, "c1");
  EXPECT_EQ(report.artifact->origin_type, "tool_generated");
  EXPECT_EQ(report.artifact->source_message_id, "m1");
  EXPECT_EQ(by_id["legacy-artifact-" + std::string(64, 'a')].artifact->origin_type, "legacy_recovered");
  EXPECT_EQ(by_id["legacy-artifact"].artifact->origin_type, "tool_generated");
  EXPECT_EQ(retained_, (std::set<std::string>{"artifact\ngenerated/c1/gone/gone.txt",
                                              "artifact\ngenerated/c1/escape/outside.txt"}));
  EXPECT_TRUE(busy_keys_.empty());
}

TEST_F(GeneratedArtifactScan, StoredKeysFiltersAndBusyConversations) {
  conversation("c1");
  generated("c1", "f1", "generated/a.txt", "a");
  ASSERT_TRUE(store().set_generated_file_logical_key("f1", "c1", "cloud/key.txt"));
  ASSERT_TRUE(scan({}, {}, KeyFilter(std::set<std::string>{"artifact\nother"})));
  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(retained_.empty());
  ASSERT_TRUE(scan());
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].logical_key, "cloud/key.txt");
  EXPECT_FALSE(items_[0].original_logical_key);

  // The downloads step reported the same key: a busy conversation takes it out and retains the key.
  items_[0].artifact.reset();
  ASSERT_TRUE(scan({"cloud/key.txt"}, {"c1"}));
  EXPECT_TRUE(items_.empty());
  EXPECT_EQ(retained_, std::set<std::string>{"artifact\ncloud/key.txt"});
  EXPECT_EQ(busy_keys_, std::set<std::string>{"artifact\ncloud/key.txt"});
}

TEST_F(GeneratedArtifactScan, KnownKeyGetsThePayloadOnly) {
  conversation("c1");
  generated("c1", "f1", "generated/a.txt", "a");
  LocalSyncItem downloaded;
  downloaded.category = "artifact";
  downloaded.logical_key = "generated/c1/f1/a.txt";
  downloaded.content_sha256 = "from-downloads";
  items_.push_back(downloaded);
  ASSERT_TRUE(scan({"generated/c1/f1/a.txt"}));
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].content_sha256, "from-downloads");
  ASSERT_TRUE(items_[0].artifact);
  EXPECT_EQ(items_[0].artifact->artifact_id, "f1");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
