// The conversation artifact backfill over conversations written by the real store: the retry window, the
// per-call limit, the relations pass, the link check and the trusted legacy artifacts.
#include "server/cloud_sync/conversation_artifact_sync.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "platform/file_times.h"
#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/legacy_artifact_index.h"
#include "server/cloud_sync/local_sync_item.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ArtifactBackfill : public ::testing::Test, protected testing::StoreHome {
 protected:
  Result<std::uint64_t> run(const std::set<std::string>& busy = {}) {
    return sync_conversation_artifacts(store(), data_home(), busy);
  }
  bool done(const std::string& id) { return fs::exists(artifact_relations_marker_path(store().root(), id)); }
  fs::path retry_file(const std::string& id) {
    fs::path p = artifact_relations_marker_path(store().root(), id);
    p += ".retry";
    return p;
  }
};

TEST_F(ArtifactBackfill, RetryWindowRows) {
  const std::int64_t now = 10000000000;
  struct Row {
    std::string text;
    bool pending;
  };
  const Row rows[] = {
      {std::to_string(now - 3599999), true},
      {std::to_string(now - 3600000), false},
      {std::to_string(now + 5000), true},
      {"  " + std::to_string(now - 10) + "\n", true},
      {"+" + std::to_string(now - 10), true},
      {"-5", false},
      {"", false},
      {"+", false},
      {"12a", false},
      {"99999999999999999999999", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(backfill_retry_pending(row.text, now), row.pending);
  }
}

TEST_F(ArtifactBackfill, SixtyEligibleConversationsGiveFiftyPerCall) {
  for (int i = 0; i < 60; ++i) conversation("c" + std::to_string(i));
  conversation("busy");
  conversation("marked");
  tarvo::testing::write_text_file(artifact_relations_marker_path(store().root(), "marked"),
                                  "remote-snapshot");
  tarvo::testing::write_text_file(retry_file("marked"), "1");
  ASSERT_TRUE(run({"busy"}));
  int marked = 0;
  for (int i = 0; i < 60; ++i) marked += done("c" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(marked, 50);
  EXPECT_FALSE(done("busy"));
  EXPECT_TRUE(fs::exists(retry_file("marked")));
  ASSERT_TRUE(run({"busy"}));
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(done("c" + std::to_string(i)));
  EXPECT_EQ(storage::read_file_bytes(artifact_relations_marker_path(store().root(), "c0")).value(), "1");
}

TEST_F(ArtifactBackfill, RelationsPassLinksUnownedEntriesOnly) {
  conversation("c1");
  generated("c1", "free", "generated/a.txt", "a", std::string());
  generated("c1", "owned", "generated/b.txt", "b", std::string("other"));
  message("c1", "m1", "assistant",
          json{{"text", "done"},
               {"generatedFiles", json::array({{{"id", "free"}}, {{"id", "owned"}}, {{"id", "none"}}})}});
  auto indexed = run();
  ASSERT_TRUE(indexed) << indexed.error().full_text();
  EXPECT_EQ(*indexed, 1u);
  auto free = storage::file_store::find_generated_file_value(store().root(), "free", "c1").value();
  EXPECT_EQ((*free)["messageId"], "m1");
  auto owned = storage::file_store::find_generated_file_value(store().root(), "owned", "c1").value();
  EXPECT_EQ((*owned)["messageId"], "other");
  EXPECT_TRUE(done("c1"));
}

TEST_F(ArtifactBackfill, LinkCheckRows) {
  const fs::path workspace = data_home() / "defaultFolder";
  fs::create_directories(workspace);
  tarvo::testing::write_text_file(workspace / "here.md", "x");
  struct Row {
    std::string role;
    std::string text;
    bool done;
  };
  const Row rows[] = {
      {"assistant", "see [site](https://example.com/a.md)", true},
      {"assistant", "see [doc](" + (workspace / "here.md").string() + ")", true},
      {"assistant", "see [doc](" + (workspace / "missing.md").string() + ")", false},
      {"assistant", "see [doc](relative/missing.md)", false},
      {"assistant", "see [doc](/nowhere/else/file.md)", true},
      {"user", "see [doc](relative/missing.md)", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string id = "k" + std::to_string(n++);
    conversation(id);
    message(id, "m", row.role, json{{"text", row.text}});
  }
  ASSERT_TRUE(run());
  n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string id = "k" + std::to_string(n++);
    EXPECT_EQ(done(id), row.done);
    EXPECT_EQ(fs::exists(retry_file(id)), !row.done);
  }
}

TEST_F(ArtifactBackfill, MentionsFileOutputRows) {
  struct Row {
    std::string text;
    bool asks;
  };
  const Row rows[] = {{"请帮我生成一份周报", true},    {"Please EXPORT the data", true},
                      {"the exporter is slow", false}, {"帮我导出数据", true},
                      {"create something", false},     {"create a pdf", true},
                      {"write a report", true},        {"write something", false},
                      {"整理一下文档", true},          {"save_to the place", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(mentions_file_output(row.text), row.asks);
  }
  EXPECT_NE(legacy_artifact_id("c1", "/a/b.txt"), legacy_artifact_id("c2", "/a/b.txt"));
  EXPECT_EQ(legacy_artifact_id("c1", "/a/b.txt"),
            "legacy-artifact-" + sha256_hex(std::string("c1\0/a/b.txt", 11)));
}

TEST_F(ArtifactBackfill, TrustedLegacyArtifactIsIndexedOnce) {
  conversation("c1");
  const fs::path file = conversation_dir("c1") / "out" / "report.md";
  tarvo::testing::write_text_file(file, "# report");
  auto times = platform::file_times(file);
  ASSERT_TRUE(times);
  if (!times->created) GTEST_SKIP() << "this file system records no birth time";
  message("c1", "u1", "user", json{{"text", "请生成一份报告"}});
  message("c1", "a1", "assistant", json{{"text", "完成：![artifact](" + file.string() + ")"}});
  auto indexed = run();
  ASSERT_TRUE(indexed) << indexed.error().full_text();
  EXPECT_EQ(*indexed, 1u);
  const std::string id = legacy_artifact_id("c1", fs::canonical(file));
  auto entry = storage::file_store::find_generated_file_value(store().root(), id, "c1").value();
  ASSERT_TRUE(entry) << "no entry " << id;
  EXPECT_EQ((*entry)["messageId"], "a1");
  EXPECT_EQ((*entry)["storageScope"], "conversation");
  auto messages = storage::file_store::load_conversation_messages(store().root(), "c1").value();
  ASSERT_EQ(messages.size(), 2u);
  const json& list = messages[1].content["generatedFiles"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["category"], "artifact");
  EXPECT_TRUE(done("c1"));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
