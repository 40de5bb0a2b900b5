// Two devices of one account, each a console program with its own data home, syncing one memory text
// through the loopback cloud with forced runs of POST /api/v1/cloud-storage/sync: edits of different
// lines are combined by the second device's merge commit, clashing edits leave a preserved copy; and a
// legacy skill file deleted here leaves the cloud as a migration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "server/cloud_sync/sync_state_file.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

class CloudSyncTwoDevices : public ::testing::Test {
 protected:
  CloudSyncTwoDevices() { cloud_.account().accept_login("alice", "pw"); }
  void SetUp() override {
    a_ = start(home_a_, data_a_);
    b_ = start(home_b_, data_b_);
    for (auto* program : {a_.get(), b_.get()})
      ASSERT_EQ(post(*program, "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(),
                200);
  }
  void TearDown() override {
    for (auto* program : {a_.get(), b_.get()}) {
      if (program != nullptr) {
        EXPECT_TRUE(program->interrupt());
      }
    }
  }
  std::unique_ptr<WebApiProgram> start(const tarvo::testing::TempDir& home,
                                       const tarvo::testing::TempDir& data) {
    return std::make_unique<WebApiProgram>(
        home.path(), data.path(), std::nullopt,
        std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()}});
  }
  static net::HttpResponse post(WebApiProgram& p, const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(p.url(path));
    r.json(body);
    return p.send(std::move(r));
  }
  json sync(WebApiProgram& p) {
    auto r = post(p, "/api/v1/cloud-storage/sync", R"({"forceApply":true})");
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text(), nullptr, false);
  }
  std::filesystem::path notes(const tarvo::testing::TempDir& data) const {
    return data.path() / "users" / "t_42__u_7" / "shared" / "cognitive" / "notes.md";
  }
  // The cloud-storage requests from `from` on, as "METHOD path-after-the-API-root".
  std::vector<std::string> storage_calls(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = cloud_.storage_requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string root = "/v1/cloud-storage/";
      const auto at = all[i].path.find(root);
      out.push_back(all[i].method + " " +
                    (at == std::string::npos ? all[i].path : all[i].path.substr(at + root.size())));
    }
    return out;
  }
  static std::size_t count(const std::vector<std::string>& calls, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.starts_with(prefix);
    return n;
  }
  // Both devices hold `base`, then A writes `on_a` and B `on_b`; A sends first.
  void edit_on_both(const std::string& base, const std::string& on_a, const std::string& on_b) {
    tarvo::testing::write_text_file(notes(data_a_), base);
    EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
    EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
    ASSERT_EQ(tarvo::testing::read_text_file(notes(data_b_)), base);
    tarvo::testing::write_text_file(notes(data_a_), on_a);
    tarvo::testing::write_text_file(notes(data_b_), on_b);
    EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_a_, data_a_, home_b_, data_b_;
  std::unique_ptr<WebApiProgram> a_, b_;
};

TEST_F(CloudSyncTwoDevices, EditsOfDifferentLinesAreMergedOnce) {
  edit_on_both("one\ntwo\nthree\n", "ONE\ntwo\nthree\n", "one\ntwo\nTHREE\n");
  const std::size_t before_b = cloud_.storage_requests().size();
  const json merged = sync(*b_);
  EXPECT_EQ(merged["uploadedItemCount"], 1);
  EXPECT_EQ(merged["downloadedItemCount"], 1);
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "ONE\ntwo\nTHREE\n");
  const std::size_t before_a = cloud_.storage_requests().size();
  const json taken = sync(*a_);
  EXPECT_EQ(taken["downloadedItemCount"], 1);
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_a_)), "ONE\ntwo\nTHREE\n");

  // One merge commit in all, B's; A, unchanged since, takes the merge in without sending anything back.
  EXPECT_EQ(count(storage_calls(0), "POST sync/merge"), 1u);
  EXPECT_EQ(count(storage_calls(before_b), "POST sync/merge"), 1u);
  std::vector<std::string> transfers;
  for (const auto& call : storage_calls(before_a))
    if (call.find("uploads") != std::string::npos || call.find("sync/merge") != std::string::npos)
      transfers.push_back(call);
  EXPECT_EQ(transfers, std::vector<std::string>{});
  EXPECT_EQ(taken["uploadedItemCount"], 0);

  // Nothing changed anywhere: a further run sends no upload, download or merge.
  const std::size_t quiet_from = cloud_.storage_requests().size();
  const json quiet = sync(*a_);
  EXPECT_EQ(quiet["uploadedItemCount"], 0);
  EXPECT_EQ(quiet["downloadedItemCount"], 0);
  for (const auto& call : storage_calls(quiet_from)) {
    EXPECT_EQ(call.find("uploads"), std::string::npos) << call;
    EXPECT_EQ(call.find("/content"), std::string::npos) << call;
    EXPECT_EQ(call.find("sync/merge"), std::string::npos) << call;
  }
}

TEST_F(CloudSyncTwoDevices, ClashingEditsKeepBothVersions) {
  edit_on_both("one\ntwo\nthree\n", "one\nA\nthree\n", "one\nB\nthree\n");
  const json clash = sync(*b_);
  EXPECT_GE(clash["conflictItemCount"].get<int>(), 1);
  ASSERT_TRUE(clash["conflictFingerprint"].is_string()) << clash.dump();
  const std::string fingerprint = clash["conflictFingerprint"];
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(count(storage_calls(0), "POST sync/merge"), 0u);
  // B holds the cloud's version; its own one is the cloud's preserved copy.
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "one\nA\nthree\n");
  bool preserved = false;
  for (const auto& record : cloud_.stored_item_records())
    if (record["copyKind"] == "conflict" && record.value("hasConflict", false) &&
        record["logicalKey"].is_string())
      preserved = preserved || record["logicalKey"].get<std::string>().ends_with("/cognitive/notes.md");
  EXPECT_TRUE(preserved);
  // A takes the copy in beside its own text.
  const json taken = sync(*a_);
  EXPECT_EQ(taken["downloadedItemCount"], 1);
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_a_)), "one\nA\nthree\n");
}

// A single file of a skill folder that an older client kept as an item of its own, and that this device
// once synchronised, is gone here: the folder holds its content, so it leaves the cloud as a migration that
// names the folder's synchronised item.
TEST_F(CloudSyncTwoDevices, ALegacySkillFileLeavesTheCloudAsAMigrationToItsFolder) {
  const std::filesystem::path user = data_a_.path() / "users" / "t_42__u_7";
  const std::string text = "---\nname: demo\ndescription: A demo skill\n---\nbody\n";
  tarvo::testing::write_text_file(user / "skills" / "demo" / "SKILL.md", text);
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  ASSERT_EQ(cloud_.stored_item_records().size(), 1u);
  const json folder = cloud_.stored_item_records().front();
  tarvo::test::StoredItem legacy;
  legacy.id = "csitem_legacydemo00000000000000";
  legacy.category = "skill";
  legacy.logical_key = "demo/SKILL.md";
  legacy.display_name = "SKILL.md";
  legacy.revision = "900";
  legacy.content.content = text;
  cloud_.put_stored_item(legacy);
  const auto state_path = server::cloud_sync::sync_state_file(user);
  auto state = server::cloud_sync::read_sync_state(state_path);
  state.items["skill\ndemo/SKILL.md"] =
      server::cloud_sync::SyncedItem{legacy.id, "900", sha256_hex(text), std::nullopt, false, "", std::nullopt};
  ASSERT_TRUE(server::cloud_sync::write_sync_state(state_path, state));

  const std::size_t from = cloud_.storage_requests().size();
  const json retired = sync(*a_);
  EXPECT_EQ(retired["deletedItemCount"], 1) << retired.dump();
  std::vector<std::string> deletes;
  const auto all = cloud_.storage_requests();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].method == "DELETE") deletes.push_back(all[i].target);
  EXPECT_EQ(deletes, std::vector<std::string>{"/v1/cloud-storage/items/" + legacy.id +
                                              "?baseRevision=900&deletionKind=migration&replacementItemId=" +
                                              folder["id"].get<std::string>() + "&replacementRevision=" +
                                              folder["revision"].get<std::string>()});
  EXPECT_FALSE(server::cloud_sync::read_sync_state(state_path).items.contains("skill\ndemo/SKILL.md"));
  EXPECT_EQ(tarvo::testing::read_text_file(user / "skills" / "demo" / "SKILL.md"), text);
}

}  // namespace
}  // namespace tarvo::web_api::test
