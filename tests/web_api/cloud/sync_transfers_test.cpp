// Transfers of a forced manual sync through POST /cloud-storage/sync against the loopback cloud: a file one
// byte over a chunk goes in two chunks, a file rewritten after the scan is aborted instead of completed,
// and too little free space defers the run before anything is downloaded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/disk_space.h"
#include "server/cloud_sync/disk_space_plan.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "support/test_home.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SyncTransfers : public CloudRoutes {
 protected:
  void TearDown() override {
    server::cloud_sync::testing::set_before_upload_hook(nullptr);
    platform::testing::set_available_disk_bytes(std::nullopt);
    CloudRoutes::TearDown();
  }
  // The account's preferences as the cloud keeps them: only artifacts are synchronised.
  void select_artifacts() {
    cloud_->set_storage_preferences(json::parse(R"({"mode":"manual","selectedTypes":["artifact"]})"));
  }
  net::HttpResponse sync() {
    return send(net::HttpMethod::post, "/cloud-storage/sync", R"({"forceApply":true})");
  }
  // Upload requests from `from` on: "METHOD uploads/..." with a chunk's size.
  std::vector<std::string> upload_calls(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = storage_requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto at = all[i].path.find("/uploads");
      if (at == std::string::npos) continue;
      std::string call = all[i].method + " " + all[i].path.substr(at + 1);
      if (all[i].method == "PUT") call += " " + std::to_string(all[i].body.size());
      out.push_back(std::move(call));
    }
    return out;
  }
};

TEST_F(SyncTransfers, OneByteOverAChunkIsTwoChunksAndAFileRewrittenAfterTheScanIsAborted) {
  select_artifacts();
  tarvo::testing::write_text_file(user_root() / "downloads" / "big.bin", std::string(8'388'609, 'a'));
  auto sent = sync();
  ASSERT_EQ(sent.status(), 200) << sent.text();
  EXPECT_EQ(json::parse(sent.text())["uploadedItemCount"], 1);
  const auto calls = upload_calls(0);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "POST uploads/init");
  EXPECT_TRUE(calls[1].ends_with("/chunks/0 8388608")) << calls[1];
  EXPECT_TRUE(calls[2].ends_with("/chunks/1 1")) << calls[2];
  EXPECT_TRUE(calls[3].ends_with("/complete")) << calls[3];

  // The next file changes between the scan and its upload: the session is abandoned, nothing completed.
  const fs::path next = user_root() / "downloads" / "next.txt";
  tarvo::testing::write_text_file(next, "as the scan saw it");
  server::cloud_sync::testing::set_before_upload_hook([next](const server::cloud_sync::LocalSyncItem& item) {
    if (item.logical_key == "next.txt") tarvo::testing::write_text_file(next, "rewritten before its upload");
  });
  const std::size_t before = storage_requests().size();
  auto aborted = sync();
  EXPECT_EQ(aborted.status(), 422) << aborted.text();
  EXPECT_EQ(json::parse(aborted.text())["error"], server::cloud_sync::kChangedWhileSendingText);
  const auto later = upload_calls(before);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.front(), "POST uploads/init");
  EXPECT_TRUE(later.back().starts_with("DELETE uploads/")) << later.back();
  for (const auto& call : later) EXPECT_FALSE(call.ends_with("/complete")) << call;
}

TEST_F(SyncTransfers, TooLittleFreeSpaceDefersBeforeAnyDownload) {
  select_artifacts();
  tarvo::test::StoredItem item;
  item.id = "csitem_farawayfaraway00000000";
  item.logical_key = "far.txt";
  item.display_name = "far.txt";
  item.content.content = std::string(1'000'000, 'f');
  cloud_->put_stored_item(item);
  server::cloud_sync::DiskSpacePlan plan;
  plan.add(1'000'000, 0);
  const std::uint64_t free = 1'000'000;
  platform::testing::set_available_disk_bytes(free);
  auto r = sync();
  ASSERT_EQ(r.status(), 200) << r.text();
  const json summary = json::parse(r.text());
  EXPECT_EQ(summary["deferred"], true);
  EXPECT_EQ(summary["missingSpaceBytes"], plan.required_bytes() - free);
  EXPECT_EQ(summary["downloadedItemCount"], 0);
  for (const auto& target : storage_targets())
    EXPECT_EQ(target.find("/content"), std::string::npos) << target;
  EXPECT_FALSE(fs::exists(user_root() / "downloads" / "far.txt"));

  // With the room there, the same run takes the item in.
  platform::testing::set_available_disk_bytes(std::nullopt);
  auto taken = sync();
  ASSERT_EQ(taken.status(), 200) << taken.text();
  EXPECT_EQ(json::parse(taken.text())["downloadedItemCount"], 1);
}

}  // namespace
}  // namespace tarvo::web_api::test
