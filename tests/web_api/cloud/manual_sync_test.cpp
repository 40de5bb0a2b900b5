// The manual sync run through POST /cloud-storage/sync against the loopback cloud: the consent's "off"
// answer, the diagnostics records of one run, and a failed cycle's answer and record.
#include "web_api/cloud/manual_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "server/cloud_sync/sync_state_file.h"
#include "storage/tarvo_home.h"
#include "storage/text_io.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs manual syncs through the route and checks the HTTP answer, the lines the run appends to
// logs/metrics.jsonl and the files under the user root. The metrics file outlives a single test,
// so SetUp counts the matching lines already there and records() returns those that follow. Each
// fixture test arranges the cloud, the disk or the request body, calls sync(), then reads the
// results. The last test needs no server: it hands error chains straight to the functions that
// extract a stage and a message.
class ManualSyncRun : public CloudRoutes {
 protected:
  // The home has to be registered before the count, because all_records() finds the file through
  // the registered home; counted earlier, the baseline would not describe this test's file.
  void SetUp() override {
    CloudRoutes::SetUp();
    // Diagnostics go to the registered data home: this test's, never the working folder.
    storage::register_data_home_dir(data_home());
    // The records of earlier tests of the same program run stay in the file.
    baseline_ = all_records("cloud_sync.manual.").size();
  }
  // Skips the first baseline_ matches: with 4 at SetUp and 6 now, the last 2 are returned.
  // std::min keeps the start iterator inside the vector when there are fewer matches than the
  // baseline.
  std::vector<json> records(const std::string& prefix) const {
    auto all = all_records(prefix);
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, all.size())),
                             all.end());
  }
  std::size_t baseline_ = 0;
  net::HttpResponse sync(const std::string& body = R"({"forceApply":false})") {
    return send(net::HttpMethod::post, "/cloud-storage/sync", body);
  }
  // The records of metrics.jsonl with the event's prefix, in order.
  std::vector<json> all_records(const std::string& prefix) const {
    std::vector<json> out;
    auto text = storage::read_file_bytes(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
      auto end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      // With exceptions off, a blank or half-written line parses to a discarded value, which
      // is_object() rejects, so it is skipped instead of ending the test.
      json line = json::parse(text->substr(at, end - at), nullptr, false);
      if (line.is_object() && line.value("event", "").rfind(prefix, 0) == 0) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  bool saw_preferences() const {
    for (const auto& target : storage_targets())
      if (target == "/v1/cloud-storage/preferences") return true;
    return false;
  }
};

TEST_F(ManualSyncRun, DeclinedConsentAnswersOffWithoutAskingForPreferences) {
  cloud_->set_legal_consent_status("declined");
  auto r = sync();
  ASSERT_EQ(r.status(), 200) << r.text();
  const json summary = json::parse(r.text());
  EXPECT_EQ(summary["mode"], "off");
  EXPECT_EQ(summary["deferred"], false);
  for (const char* count :
       {"scannedItemCount", "uploadedItemCount", "downloadedItemCount", "pendingItemCount"})
    EXPECT_EQ(summary[count], 0) << count;
  EXPECT_FALSE(saw_preferences());
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text())["mode"], "off");
}

TEST_F(ManualSyncRun, OneRunWritesStartedThenCompletedWithOneCycleId) {
  // Three ids are sent but two are distinct; selectedItemCount below is expected to be 2.
  auto r = sync(R"({"forceApply":true,"itemIds":["a","a","b"]})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_TRUE(saw_preferences());
  const auto seen = records("cloud_sync.manual.");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["event"], "cloud_sync.manual.started");
  EXPECT_EQ(seen[1]["event"], "cloud_sync.manual.completed");
  const std::string id = seen[0]["payload"]["cycleId"];
  EXPECT_EQ(seen[1]["payload"]["cycleId"], id);
  // A UUID's text form has 36 characters; index 14 follows 8 digits, a hyphen, 4 digits and a
  // hyphen, and holds the version, 4 for a random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(seen[0]["payload"]["selectedItemCount"], 2);
  EXPECT_EQ(seen[1]["ok"], true);
  EXPECT_EQ(seen[1]["payload"]["pendingReasons"].size(), 5u);
}

TEST_F(ManualSyncRun, ASkillIsScannedAndPackedThroughTheRoute) {
  const fs::path skill = user_root() / "skills" / "demo" / "SKILL.md";
  fs::create_directories(skill.parent_path());
  { std::ofstream(skill) << "# demo\n"; }
  // The stream above was a temporary, so the file is already flushed and closed when the scan
  // starts.
  auto r = sync(R"({"forceApply":true})");
  ASSERT_EQ(r.status(), 200) << r.text();
  const auto seen = records("cloud_sync.manual.completed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["payload"]["scannedItemCount"], 1);
  const fs::path packages = user_root() / "cloud-storage" / "skill-packages";
  // The stem is a literal, so a change in how the name is derived fails here even if both files
  // still share one.
  EXPECT_TRUE(fs::exists(packages / "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.zip"));
  EXPECT_TRUE(fs::exists(packages / "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.fingerprint"));
}

TEST_F(ManualSyncRun, StalledFeedAnswersTheReasonAndLeavesStateAndStatusAlone) {
  server::cloud_sync::SyncState state;
  state.change_cursor = "3";
  const fs::path path = user_root() / "cloud-storage" / "state.json";
  ASSERT_TRUE(server::cloud_sync::write_sync_state(path, state));
  // Both snapshots are taken before the fault is set, so the later comparisons show what the
  // failed cycle changed.
  const std::string before = storage::read_file_bytes(path).value();
  const std::string status_before = send(net::HttpMethod::get, "/cloud-storage/status").text();
  tarvo::test::StorageFaults stalled;
  stalled.unmoved_latest_revision = true;
  cloud_->set_storage_faults(stalled);
  auto r = sync();
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(json::parse(r.text())["error"], "云端变更游标未推进");
  const auto seen = records("cloud_sync.manual.");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["event"], "cloud_sync.manual.failed");
  EXPECT_EQ(seen[1]["payload"]["cycleId"], seen[0]["payload"]["cycleId"]);
  EXPECT_EQ(seen[1]["payload"]["failureStage"], nullptr);
  EXPECT_EQ(storage::read_file_bytes(path).value(), before);
  // The record is as it was; beside it the page reads the failed run.
  json status_after = json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text());
  ASSERT_TRUE(status_after.contains("lastRunFailure")) << status_after.dump();
  EXPECT_EQ(status_after["lastRunFailure"]["message"], "云同步失败：云端变更游标未推进");
  status_after.erase("lastRunFailure");
  EXPECT_EQ(status_after, json::parse(status_before));

  // A body with item ids but no forceApply is refused before any cycle.
  EXPECT_EQ(sync(R"({"itemIds":["a"]})").status(), 422);
  EXPECT_EQ(records("cloud_sync.manual.").size(), 2u);
}

// The label is the outer error and the reason its cause: the stage is the text after "=", the
// message comes from below the label. An empty label and a missing one differ: "cloud_sync_stage="
// gives an empty string, "plain" gives nullopt.
TEST(ManualSyncStage, StageAndMessageOfAChain) {
  const Error labelled("cloud_sync_stage=changes_load", Error("云端变更游标未推进"));
  EXPECT_EQ(failure_stage_from_error(labelled), "changes_load");
  EXPECT_EQ(failure_message_below_stages(labelled), "云端变更游标未推进");
  EXPECT_EQ(failure_stage_from_error(Error("cloud_sync_stage=")), "");
  EXPECT_EQ(failure_stage_from_error(Error("plain")), std::nullopt);
}

}  // namespace
}  // namespace tarvo::web_api::test
