// What cloud sync tells the user, checked on the console program against the loopback cloud (two devices
// of one account where it takes two): every way of not reaching the cloud is one fault in Chinese with the
// transport's text behind it; changes held on a device are named in the status; what a device takes in is
// never sent back; skipped items are told in Chinese and the status is kept after every run; the cloud's
// lease service refuses a request that lacks its members.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "runtime/memory/project_memory.h"
#include "support/cloud_fixture.h"
#include "support/fault_listener.h"
#include "support/test_home.h"
#include "support/tinyproxy.h"
#include "web_api/cloud/device_routes.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace device_routes;

constexpr const char* kUnreachable = "无法连接到云端，请检查网络后重试";

class SyncTruth : public ::testing::Test {
 protected:
  SyncTruth() { cloud_.account().accept_login("alice", "pw"); }
  void SetUp() override {
    a_ = start(home_a_, data_a_, cloud_env());
    b_ = start(home_b_, data_b_, cloud_env());
    sign_in_sharing_everything(*a_, *b_);
  }
  void TearDown() override { interrupt_all({a_.get(), b_.get()}); }
  Env cloud_env(std::string base = "") const {
    if (base.empty()) base = cloud_.base_url();
    return direct_cloud_env(base);
  }
  static std::unique_ptr<WebApiProgram> start(const tarvo::testing::TempDir& home,
                                              const tarvo::testing::TempDir& data, Env env) {
    return std::make_unique<WebApiProgram>(home.path(), data.path(), std::nullopt, std::move(env));
  }
  fs::path user_root(const tarvo::testing::TempDir& data) const { return data.path() / "users" / "t_42__u_7"; }
  fs::path notes(const tarvo::testing::TempDir& data, const std::string& name = "notes.md") const {
    return user_root(data) / "shared" / "cognitive" / name;
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_a_, data_a_, home_b_, data_b_;
  std::unique_ptr<WebApiProgram> a_, b_;
};

// ---- one fault for every way of not reaching the cloud ----
using SyncUnreachable = SyncTruth;

TEST_F(SyncUnreachable, EveryWayOfNotReachingTheCloudIsOneFaultInChinese) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  const std::string base = cloud_.base_url();
  const std::string port = base.substr(base.rfind(':') + 1);
  tarvo::test::FaultListener resetting(tarvo::test::FaultListener::Mode::reset);
  // The proxy lets no tunnel through but to a port nothing uses: CONNECT to the cloud is refused.
  tarvo::test::TinyProxy proxy(tarvo::test::TinyProxy::Options{{1}});
  ASSERT_TRUE(proxy.running());

  struct Row {
    const char* what;
    // Where the program reaches the cloud for this row (none: the cloud itself, which misbehaves).
    std::optional<Env> env;
    std::function<void()> arrange;
  };
  int round = 0;
  auto edit = [&] { tarvo::testing::write_text_file(notes(data_a_), "edit " + std::to_string(++round) + "\n"); };
  Env through_proxy = cloud_env("https://127.0.0.1:" + port);
  for (auto& [name, value] : through_proxy)
    if (name == "HTTPS_PROXY" || name == "https_proxy") value = proxy.url();
  const Row rows[] = {
      {"connection refused", cloud_env("http://127.0.0.1:" + std::to_string(tarvo::test::closed_loopback_port())),
       edit},
      {"connection reset on accept", cloud_env("http://127.0.0.1:" + std::to_string(resetting.port())), edit},
      {"plain server spoken to over TLS", cloud_env("https://127.0.0.1:" + port), edit},
      {"unresolvable host name", cloud_env("http://cloud.tarvo-sync.invalid:" + port), edit},
      {"proxy refuses CONNECT", through_proxy, edit},
      {"reset as the run asks its first question", std::nullopt,
       [&] {
         edit();
         cloud_.reset_next_storage_request("GET", "/v1/cloud-storage/preferences", 4);
       }},
      {"body cut short mid-upload", std::nullopt,
       [&] {
         edit();
         cloud_.reset_next_storage_request("PUT", "/v1/cloud-storage/uploads/", 4);
       }},
      {"body cut short mid-download", std::nullopt,
       [&] {
         tarvo::test::StoredItem item;
         item.id = "csitem_cutmidwaycutmidway00000";
         item.category = "memory";
         item.logical_key = "cognitive/cut.md";
         item.display_name = "cut.md";
         item.revision = std::to_string(100 + round);
         item.content.content = std::string(512 * 1024, 'c');
         item.content.chunk_bytes = 64 * 1024;
         item.content.cut_after_chunks = 2;
         cloud_.put_stored_item(item);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange();
    if (row.env) {
      ASSERT_TRUE(a_->interrupt());
      a_ = start(home_a_, data_a_, *row.env);
    }
    auto [status, body] = try_sync(*a_);
    EXPECT_EQ(status, 502) << body.dump();
    EXPECT_EQ(body.value("error", ""), kUnreachable) << body.dump();
    EXPECT_FALSE(body.contains("code")) << body.dump();
    // The transport's own words stay for the details.
    const std::string details = body.value("details", "");
    EXPECT_FALSE(details.empty()) << body.dump();
    EXPECT_EQ(details.find("无法连接"), std::string::npos) << details;
    const json seen = status_of(*a_);
    ASSERT_TRUE(seen.contains("lastRunFailure")) << seen.dump();
    EXPECT_EQ(seen["lastRunFailure"].value("message", ""), std::string("云同步失败：") + kUnreachable);
    EXPECT_FALSE(seen["lastRunFailure"].value("details", "").empty()) << seen.dump();

    // With the network back the next run succeeds and the failure goes.
    cloud_.reset_next_storage_request("GET", "", 0);
    if (row.env) {
      ASSERT_TRUE(a_->interrupt());
      a_ = start(home_a_, data_a_, cloud_env());
    }
    tarvo::test::StoredItem whole;
    whole.id = "csitem_cutmidwaycutmidway00000";
    whole.category = "memory";
    whole.logical_key = "cognitive/cut.md";
    whole.display_name = "cut.md";
    whole.revision = std::to_string(200 + round);
    whole.content.content = "whole\n";
    cloud_.put_stored_item(whole);
    (void)sync(*a_);
    EXPECT_FALSE(status_of(*a_).contains("lastRunFailure"));
  }
}

// ---- held changes are named ----
using SyncHeldChanges = SyncTruth;

TEST_F(SyncHeldChanges, AnEditedConflictCopyIsNamedAsHeldInTheStatus) {
  auto created = send(*a_, "POST", "/api/v1/employees",
                      R"({"name":"写手","role":"撰稿","description":"写周报","avatar":"a.png"})");
  ASSERT_EQ(created.status(), 200) << created.text();
  const std::string id = json_of(created)["id"];
  sync(*a_);
  sync(*b_);
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/employees/" + id, R"({"name":"写手甲"})").status(), 200);
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/employees/" + id, R"({"name":"写手乙"})").status(), 200);
  sync(*a_);
  sync(*b_);
  sync(*a_);
  // B edits its conflict copy: the edit stays on B, and B says so.
  std::string copy;
  for (const auto& employee : json_of(send(*b_, "GET", "/api/v1/employees")))
    if (employee.value("name", "") == "写手乙（保留副本）") copy = employee["id"];
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/employees/" + copy, R"({"description":"只在乙机上改"})").status(), 200);
  const json held = sync(*b_);
  EXPECT_EQ(held["uploadedItemCount"], 0) << held.dump();
  EXPECT_GE(held["pendingItemCount"].get<int>(), 1) << held.dump();
  ASSERT_TRUE(held.contains("heldItems")) << held.dump();
  ASSERT_EQ(held["heldItems"].size(), 1u) << held.dump();
  const json& item = held["heldItems"][0];
  EXPECT_EQ(item["category"], "employee");
  EXPECT_EQ(item["reason"], "conflict-copy");
  EXPECT_EQ(item["displayName"], "写手乙（保留副本）");
  EXPECT_NE(item["text"].get<std::string>().find("冲突"), std::string::npos) << item.dump();
  // The status the page reads carries it too, and keeps carrying it while the edit is held.
  const json status = status_of(*b_);
  ASSERT_TRUE(status["result"].is_object()) << status.dump();
  EXPECT_EQ(status["result"]["heldItems"], held["heldItems"]) << status.dump();
  EXPECT_EQ(sync(*b_)["heldItems"], held["heldItems"]);
}

// ---- what a device takes in is not sent back ----
using SyncNoEcho = SyncTruth;

TEST_F(SyncNoEcho, ADownloadedEditIsNeverUploadedAgain) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  const json first = sync(*b_);
  EXPECT_EQ(first["downloadedItemCount"], 1) << first.dump();
  EXPECT_EQ(first["uploadedItemCount"], 0) << first.dump();
  tarvo::testing::write_text_file(notes(data_a_), "one\ntwo\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  const std::size_t before = cloud_.storage_requests().size();
  const json taken = sync(*b_);
  EXPECT_EQ(taken["downloadedItemCount"], 1) << taken.dump();
  EXPECT_EQ(taken["uploadedItemCount"], 0) << taken.dump();
  for (int round = 0; round < 2; ++round)
    for (auto* program : {b_.get(), a_.get()}) {
      const json quiet = sync(*program);
      EXPECT_EQ(moved(quiet), 0u) << round << quiet.dump();
    }
  // Nothing of B's went up: no upload was started from B after it took the edit in.
  const auto requests = cloud_.storage_requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i].method == "POST" && requests[i].path.ends_with("/uploads/init"))
        << requests[i].path;
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "one\ntwo\n");
}

TEST_F(SyncNoEcho, AMemoryEntryWithNoEditIsUploadedOnce) {
  const fs::path entries = user_root(data_a_) / "project_memories" /
                           runtime::memory::project_memory_key(data_a_.path() / "defaultFolder") / "entries";
  tarvo::testing::write_text_file(entries / "taste.md", "---\nname: 口味\n---\n喜欢黑咖啡\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  for (int round = 0; round < 3; ++round) {
    const json quiet = sync(*a_);
    EXPECT_EQ(moved(quiet), 0u) << round << quiet.dump();
  }
}

// ---- skipped items and the stored status ----
using SyncStatusStored = SyncTruth;

TEST_F(SyncStatusStored, ASkippedItemIsToldInChineseAndTheStatusIsStoredOnANewDevice) {
  tarvo::test::StoredItem bad;
  bad.id = "csitem_malformedemployee00000";
  bad.category = "employee";
  bad.logical_key = "emp-broken";
  bad.display_name = "坏记录";
  bad.content.content = "{not json";
  cloud_.put_stored_item(bad);
  // B has never finished a run; every run of it meets the bad record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json summary = sync(*b_);
    ASSERT_EQ(summary["skippedItems"].size(), 1u) << summary.dump();
    const json& skipped = summary["skippedItems"][0];
    EXPECT_EQ(skipped["reason"], "云端内容无法在本机读取或应用");
    // The reader's own words stay for the details.
    const std::string details = skipped.value("details", "");
    EXPECT_FALSE(details.empty()) << skipped.dump();
    const json status = status_of(*b_);
    EXPECT_TRUE(status["result"].is_object()) << status.dump();
    EXPECT_TRUE(status["updatedAt"].is_string()) << status.dump();
    ASSERT_TRUE(status.contains("lastRunFailure")) << status.dump();
    const std::string message = status["lastRunFailure"]["message"];
    EXPECT_NE(message.find("云端内容无法在本机读取或应用"), std::string::npos) << message;
    EXPECT_NE(status["lastRunFailure"].value("details", "").find(details), std::string::npos) << status.dump();
  }
}

TEST_F(SyncStatusStored, TheCloudRefusesALeaseRequestWithoutItsMembers) {
  struct Row {
    const char* body;
    int status;
  };
  const Row rows[] = {
      {"{}", 400},
      {R"({"resourceType":"employee"})", 400},
      {R"({"resourceId":"emp-1","ttlSeconds":120})", 400},
      {R"({"resourceType":"employee","resourceId":"emp-1"})", 400},
      {R"({"resourceType":"employee","resourceId":"emp-1","ttlSeconds":120,"scheduledFor":null,"transfer":true})",
       200},
      {R"({"resourceType":"employee","resourceId":"emp-2","transfer":true})", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto answer = send(*a_, "POST", "/api/v1/cloud-storage/execution-leases", row.body);
    EXPECT_EQ(answer.status(), row.status) << answer.text();
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
