// Two devices of one account, each a console program with its own data home, against the loopback cloud,
// driven through the page's routes with forced runs of POST /api/v1/cloud-storage/sync: a record edited on
// both keeps both versions (its copy under an id of its own) and later runs still succeed; a remote item that
// cannot be applied is skipped and named while the rest goes on; a delete against a newer edit gives the
// edit back; a project memory entry stays one item however often the devices take turns; and a failed run
// shows in the status the page reads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "runtime/memory/project_memory.h"
#include "web_api/cloud/two_device_sync.h"

namespace tarvo::web_api::test {
namespace {
using namespace device_routes;

// ---- a record edited on both devices ----
using SyncRecordConflict = TwoDeviceSync;

TEST_F(SyncRecordConflict, EmployeeEditedOnBothKeepsBothVersionsAndLaterRunsSucceed) {
  auto created = send(*a_, "POST", "/api/v1/employees",
                      R"({"name":"写手","role":"撰稿","description":"写周报","avatar":"a.png"})");
  ASSERT_EQ(created.status(), 200) << created.text();
  const std::string id = json_of(created)["id"];
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/employees/" + id, R"({"name":"写手甲"})").status(), 200);
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/employees/" + id, R"({"name":"写手乙"})").status(), 200);
  sync(*a_);
  const json clash = sync(*b_);
  EXPECT_GE(clash["conflictItemCount"].get<int>(), 1) << clash.dump();
  sync(*a_);
  // Both versions on both devices: the cloud's under the record's id, B's as the preserved copy.
  const std::vector<std::string> expected{"写手乙（保留副本）", "写手甲"};
  for (auto* program : {a_.get(), b_.get()}) {
    const json listed = json_of(send(*program, "GET", "/api/v1/employees"));
    EXPECT_EQ(names_of(listed, "name"), expected) << listed.dump();
    for (const auto& employee : listed) {
      const std::string own = employee["id"];
      EXPECT_EQ(own.find('/'), std::string::npos) << own;
      // The copy's page is reachable under its own id.
      EXPECT_EQ(send(*program, "GET", "/api/v1/employees/" + own).status(), 200) << own;
    }
  }
  // Later runs succeed and go quiet: the copy is neither sent again nor multiplied.
  for (int round = 0; round < 2; ++round)
    for (auto* program : {a_.get(), b_.get()}) {
      const json quiet = sync(*program);
      EXPECT_EQ(moved(quiet), 0u) << quiet.dump();
      EXPECT_FALSE(quiet.contains("skippedItems")) << quiet.dump();
    }
  std::size_t employees = 0;
  for (const auto& item : live_items()) employees += item["category"] == "employee";
  EXPECT_EQ(employees, 2u);
}

TEST_F(SyncRecordConflict, ConversationTitleEditedOnBothKeepsBothVersions) {
  auto created = send(*a_, "POST", "/api/v1/conversations", "{}");
  ASSERT_EQ(created.status(), 200) << created.text();
  const std::string id = json_of(created)["id"];
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + id, R"({"title":"周报"})").status(), 200);
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + id, R"({"title":"周报甲"})").status(), 200);
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/conversations/" + id, R"({"title":"周报乙"})").status(), 200);
  sync(*a_);
  sync(*b_);
  sync(*a_);
  const std::vector<std::string> expected{"周报乙（保留副本）", "周报甲"};
  for (auto* program : {a_.get(), b_.get()}) {
    const json listed = json_of(send(*program, "GET", "/api/v1/conversations"));
    EXPECT_EQ(names_of(listed, "title"), expected) << listed.dump();
  }
  for (auto* program : {a_.get(), b_.get(), a_.get()}) {
    const json quiet = sync(*program);
    EXPECT_EQ(moved(quiet), 0u) << quiet.dump();
  }
}

TEST_F(SyncRecordConflict, MalformedRemoteRecordIsSkippedAndNamedWhileTheRestSyncs) {
  tarvo::test::StoredItem bad;
  bad.id = "csitem_malformedemployee00000";
  bad.category = "employee";
  bad.logical_key = "emp-broken";
  bad.display_name = "坏记录";
  bad.content.content = "{not json";
  cloud_.put_stored_item(bad);
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);

  // B takes the good item in and names the bad one; its own new edit still goes up.
  tarvo::testing::write_text_file(notes(data_b_, "mine.md"), "from b\n");
  const json first = sync(*b_);
  EXPECT_EQ(first["downloadedItemCount"], 1) << first.dump();
  EXPECT_EQ(first["uploadedItemCount"], 1) << first.dump();
  ASSERT_TRUE(first.contains("skippedItems")) << first.dump();
  ASSERT_EQ(first["skippedItems"].size(), 1u);
  EXPECT_EQ(first["skippedItems"][0]["logicalKey"], "emp-broken");
  EXPECT_EQ(first["skippedItems"][0]["itemId"], bad.id);
  EXPECT_FALSE(first["skippedItems"][0]["reason"].get<std::string>().empty());
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "one\n");
  const json status = json_of(send(*b_, "GET", "/api/v1/cloud-storage/status"));
  ASSERT_TRUE(status.contains("lastRunFailure")) << status.dump();
  EXPECT_NE(status["lastRunFailure"]["message"].get<std::string>().find("emp-broken"), std::string::npos);
  EXPECT_NE(b_->log_text().find("[cloud-sync] skipped item: category=employee, logical_key=emp-broken"),
            std::string::npos);

  // The next run tries it again; once the cloud holds a readable record it arrives and the note goes.
  EXPECT_EQ(sync(*b_)["skippedItems"].size(), 1u);
  const json made_answer =
      json_of(send(*a_, "POST", "/api/v1/employees",
                   R"({"name":"好记录","role":"撰稿","description":"写周报","avatar":"a.png"})"));
  ASSERT_TRUE(made_answer.contains("id")) << made_answer.dump();
  const std::string made = made_answer["id"];
  json fixed =
      json::parse(tarvo::testing::read_text_file(user_root(data_a_) / "employees" / made / "employee.json"));
  fixed["id"] = "emp-broken";
  bad.content.content = fixed.dump();
  bad.revision = "900";
  cloud_.put_stored_item(bad);
  const json mended = sync(*b_);
  EXPECT_FALSE(mended.contains("skippedItems")) << mended.dump();
  EXPECT_EQ(send(*b_, "GET", "/api/v1/employees/emp-broken").status(), 200);
  EXPECT_FALSE(json_of(send(*b_, "GET", "/api/v1/cloud-storage/status")).contains("lastRunFailure"));
}

// ---- deleted here while edited there ----
using SyncDeleteAgainstEdit = TwoDeviceSync;

TEST_F(SyncDeleteAgainstEdit, TheNewerEditComesBackAndTheDeletingDeviceKeepsSyncing) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
  tarvo::testing::write_text_file(notes(data_a_), "one\ntwo\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  // B deletes its copy before it saw A's edit, and writes something else beside it.
  fs::remove(notes(data_b_));
  tarvo::testing::write_text_file(notes(data_b_, "other.md"), "other\n");

  const json settled = sync(*b_);
  EXPECT_EQ(settled["downloadedItemCount"], 1) << settled.dump();
  EXPECT_EQ(settled["uploadedItemCount"], 1) << settled.dump();
  EXPECT_EQ(settled["deletedItemCount"], 0) << settled.dump();
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "one\ntwo\n");
  // The second round is quiet on both devices; nothing was deleted in the cloud.
  const json a_after = sync(*a_);
  EXPECT_EQ(a_after["downloadedItemCount"], 1) << a_after.dump();  // B's other file
  for (auto* program : {b_.get(), a_.get()}) EXPECT_EQ(moved(sync(*program)), 0u);
  EXPECT_EQ(live_items().size(), 2u);
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_a_, "other.md")), "other\n");
}

// ---- a project memory entry taking turns ----
using SyncMemorySettles = TwoDeviceSync;

TEST_F(SyncMemorySettles, OneEntryStaysOneFileAndOneItemOverAlternatingRuns) {
  auto entries_of = [&](const tarvo::testing::TempDir& data) {
    return user_root(data) / "project_memories" /
           runtime::memory::project_memory_key(data.path() / "defaultFolder") / "entries";
  };
  tarvo::testing::write_text_file(entries_of(data_a_) / "taste.md", "---\nname: 口味\n---\n喜欢黑咖啡\n");
  auto md_files = [&](const tarvo::testing::TempDir& data) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(entries_of(data), ec))
      if (entry.path().extension() == ".md") names.push_back(entry.path().filename().string());
    return names;
  };
  std::vector<json> summaries;
  for (int round = 0; round < 8; ++round) summaries.push_back(sync(round % 2 == 0 ? *a_ : *b_));
  EXPECT_EQ(md_files(data_a_), std::vector<std::string>{"taste.md"});
  EXPECT_EQ(md_files(data_b_).size(), 1u);
  std::size_t memories = 0;
  for (const auto& item : live_items()) memories += item["category"] == "memory";
  EXPECT_EQ(memories, 1u);
  // A sends (0) and B takes it in (1) into its own project folder; the entry, edited by nobody, is not sent
  // again from there, so nothing moves after.
  EXPECT_EQ(summaries[1]["downloadedItemCount"], 1);
  for (std::size_t i = 2; i < summaries.size(); ++i)
    EXPECT_EQ(moved(summaries[i]), 0u) << i << summaries[i].dump();
  // An edit on B comes back to A's own file.
  const fs::path on_b = entries_of(data_b_) / md_files(data_b_).front();
  std::string text = tarvo::testing::read_text_file(on_b);
  tarvo::testing::write_text_file(on_b, text + "也喜欢绿茶\n");
  EXPECT_EQ(sync(*b_)["uploadedItemCount"], 1);
  const json taken = sync(*a_);
  EXPECT_EQ(taken["downloadedItemCount"], 1) << taken.dump();
  EXPECT_EQ(md_files(data_a_), std::vector<std::string>{"taste.md"});
  EXPECT_NE(tarvo::testing::read_text_file(entries_of(data_a_) / "taste.md").find("也喜欢绿茶"),
            std::string::npos);
  for (auto* program : {a_.get(), b_.get()}) EXPECT_EQ(moved(sync(*program)), 0u);
}

// ---- the status the page reads ----
using SyncStatusTruth = TwoDeviceSync;

TEST_F(SyncStatusTruth, FailedRunsShowInTheStatusUntilARunSucceeds) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_FALSE(json_of(send(*a_, "GET", "/api/v1/cloud-storage/status")).contains("lastRunFailure"));
  struct Row {
    const char* what;
    int cloud_status;
    const char* cloud_text;
    const char* said;
  };
  const Row rows[] = {
      {"the cloud fails", 500, "服务暂不可用", "云端服务暂时不可用，请稍后重试"},
      {"the cloud is overloaded", 503, "服务暂不可用", "云端服务暂时不可用，请稍后重试"},
      {"the content is too large", 413, "Request Entity Too Large", "同步的内容超过了云端允许的大小，请精简后重试"},
      {"too many requests", 429, "Too Many Requests", "云同步请求过于频繁，请稍后重试"},
      {"another refusal", 400, "Bad Request", "云端未能处理同步请求，请稍后重试；一直如此请联系管理员"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The run's first cloud-storage request is refused.
    cloud_.queue_storage_answer(row.cloud_status,
                                json{{"error", {{"code", "refused"}, {"message", row.cloud_text}}}}.dump());
    auto [status, body] = try_sync(*a_);
    EXPECT_EQ(status, row.cloud_status) << body.dump();
    // The answer too is in the user's words, the cloud's own behind the details.
    EXPECT_EQ(body.value("error", ""), row.said) << body.dump();
    EXPECT_NE(body.value("details", "").find(row.cloud_text), std::string::npos) << body.dump();
    const json seen = json_of(send(*a_, "GET", "/api/v1/cloud-storage/status"));
    ASSERT_TRUE(seen.contains("lastRunFailure")) << seen.dump();
    const std::string message = seen["lastRunFailure"]["message"];
    EXPECT_EQ(message, std::string("云同步失败：") + row.said) << message;
    EXPECT_NE(seen["lastRunFailure"].value("details", "").find(row.cloud_text), std::string::npos) << seen.dump();
    // The record itself keeps its last success.
    EXPECT_EQ(seen["lastError"], nullptr);
    EXPECT_TRUE(seen["result"].is_object());
    // The next run succeeds and the note goes.
    EXPECT_EQ(try_sync(*a_).first, 200);
    EXPECT_FALSE(json_of(send(*a_, "GET", "/api/v1/cloud-storage/status")).contains("lastRunFailure"));
  }
}

TEST_F(SyncStatusTruth, AnUnreachableCloudIsANetworkFaultInChinese) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  tarvo::testing::write_text_file(notes(data_a_), "one\ntwo\n");
  // The connection is cut as the run asks its first question.
  cloud_.reset_next_storage_request("GET", "/v1/cloud-storage/preferences", 4);
  auto [status, body] = try_sync(*a_);
  EXPECT_EQ(status, 502) << body.dump();
  EXPECT_EQ(body.value("error", ""), "无法连接到云端，请检查网络后重试") << body.dump();
  const json seen = json_of(send(*a_, "GET", "/api/v1/cloud-storage/status"));
  ASSERT_TRUE(seen.contains("lastRunFailure")) << seen.dump();
  EXPECT_EQ(seen["lastRunFailure"].value("message", ""), "云同步失败：无法连接到云端，请检查网络后重试");
  cloud_.reset_next_storage_request("GET", "", 0);  // the network is back
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_FALSE(json_of(send(*a_, "GET", "/api/v1/cloud-storage/status")).contains("lastRunFailure"));
}

}  // namespace
}  // namespace tarvo::web_api::test
