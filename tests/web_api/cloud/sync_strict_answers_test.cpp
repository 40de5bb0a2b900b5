// How cloud sync reads the cloud's answers, on the console program against the loopback cloud behind a
// proxy that changes one answer: every call that sync and the cloud-storage routes make refuses a success
// whose body is a portal page, JSON cut short, a member of another type or a member left out, answers 502
// in Chinese with the raw detail behind it, and deletes or moves nothing on this computer; the next run,
// with the answer whole again, succeeds. The last run's failure outlives a restart until a run succeeds,
// and a 401 that a renewed key does not mend asks to sign in again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>

#include "runtime/agenda/agenda_store.h"
#include "runtime/memory/project_memory.h"
#include "support/answer_rewrite_proxy.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/cloud/device_routes.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace device_routes;
using Proxy = tarvo::test::AnswerRewriteProxy;
using Fault = Proxy::Fault;

constexpr const char* kUnreadable = "云端返回了无法识别的内容，请稍后重试";
constexpr const char* kStorage = "/v1/cloud-storage/";

class StrictAnswers : public ::testing::Test {
 protected:
  StrictAnswers() { cloud_.account().accept_login("alice", "pw"); }
  void SetUp() override {
    a_ = start(home_a_, data_a_);
    b_ = start(home_b_, data_b_);
    sign_in_sharing_everything(*a_, *b_);
  }
  void TearDown() override { interrupt_all({a_.get(), b_.get()}); }
  std::unique_ptr<WebApiProgram> start(const tarvo::testing::TempDir& home,
                                       const tarvo::testing::TempDir& data) {
    // Both programs reach the cloud through the proxy only; no proxy of the machine comes between.
    return std::make_unique<WebApiProgram>(home.path(), data.path(), std::nullopt,
                                           direct_cloud_env(proxy_.base_url()));
  }
  fs::path user_root(const tarvo::testing::TempDir& data) const {
    return data.path() / "users" / "t_42__u_7";
  }
  fs::path notes(const tarvo::testing::TempDir& data, const std::string& name = "notes.md") const {
    return user_root(data) / "shared" / "cognitive" / name;
  }
  fs::path entries(const tarvo::testing::TempDir& data) const {
    return user_root(data) / "project_memories" /
           runtime::memory::project_memory_key(data.path() / "defaultFolder") / "entries";
  }
  // Every file under the user's folder but the sync's own bookkeeping, with its bytes: what the user left.
  std::map<std::string, std::string> user_files(const tarvo::testing::TempDir& data) const {
    std::map<std::string, std::string> out;
    const fs::path root = user_root(data);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), root);
      if (*rel.begin() == "cloud-storage") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[rel.generic_string()] = tarvo::testing::read_text_file(it->path());
    }
    return out;
  }
  // The failed run's answer and status say the one thing in Chinese, with the raw detail behind it.
  void expect_unreadable_failure(WebApiProgram& p, int status, const json& body) {
    EXPECT_EQ(status, 502) << body.dump();
    EXPECT_EQ(body.value("error", ""), kUnreadable) << body.dump();
    EXPECT_FALSE(body.contains("code")) << body.dump();
    const std::string details = body.value("details", "");
    EXPECT_NE(details.find("answer"), std::string::npos) << body.dump();
    const json seen = status_of(p);
    ASSERT_TRUE(seen.contains("lastRunFailure")) << seen.dump();
    EXPECT_EQ(seen["lastRunFailure"].value("message", ""), std::string("云同步失败：") + kUnreadable);
    EXPECT_EQ(seen["lastRunFailure"].value("details", ""), details) << seen.dump();
  }

  tarvo::test::CloudFixture cloud_;
  Proxy proxy_{cloud_.base_url()};
  tarvo::testing::TempDir home_a_, data_a_, home_b_, data_b_;
  std::unique_ptr<WebApiProgram> a_, b_;
};

// ---- every call the sync makes, with every kind of unreadable answer ----
using SyncStrictAnswers = StrictAnswers;

TEST_F(SyncStrictAnswers, EverySyncCallRefusesAnAnswerItCannotReadAndLosesNothing) {
  // What A holds in the cloud before the rows: notes, an employee, a memory entry.
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  tarvo::testing::write_text_file(entries(data_a_) / "taste.md", "---\nname: 口味\n---\n喜欢黑咖啡\n");
  auto created = send(*a_, "POST", "/api/v1/employees",
                      R"({"name":"写手","role":"撰稿","description":"写周报","avatar":"a.png"})");
  ASSERT_EQ(created.status(), 200) << created.text();
  const std::string employee = json_of(created)["id"];
  const json first = sync(*a_);
  ASSERT_GE(first["uploadedItemCount"].get<int>(), 3) << first.dump();

  int round = 0;
  // Each arrangement makes the next run reach the call the row changes.
  std::function<void()> nothing = [] {};
  std::function<void()> edit = [&] {
    tarvo::testing::write_text_file(notes(data_a_), "edit " + std::to_string(++round) + "\n");
  };
  std::function<void()> remote_new = [&] {
    tarvo::test::StoredItem item;
    item.id = "csitem_strictdownload0000000001";
    item.category = "memory";
    item.logical_key = "cognitive/from-b.md";
    item.display_name = "from-b.md";
    item.revision = std::to_string(500 + ++round);
    item.content.content = "from b " + std::to_string(round) + "\n";
    cloud_.put_stored_item(item);
  };
  std::function<void()> local_delete = [&] {
    const std::string name = "gone-" + std::to_string(++round) + ".md";
    tarvo::testing::write_text_file(notes(data_a_, name), "soon gone\n");
    (void)sync(*a_);
    fs::remove(notes(data_a_, name));
  };
  struct Row {
    const char* call;
    const char* method;
    std::string path;
    std::function<void()>* arrange;
    std::string type_member;     // the member given another type ("": no such row)
    std::string missing_member;  // the member left out ("": the call reads no member)
  };
  const std::string legal = "/v1/legal/requirements/cloud_storage_consent/status";
  const Row rows[] = {
      {"consent", "GET", legal, &nothing, "/data/status", "/data/status"},
      {"preferences", "GET", std::string(kStorage) + "preferences", &nothing, "/data/mode", "/data/mode"},
      {"listing page", "GET", std::string(kStorage) + "items/page", &nothing, "/data/items", "/data/items"},
      {"listing page's word on more", "GET", std::string(kStorage) + "items/page", &nothing, "/data/hasMore",
       "/data/hasMore"},
      {"changes", "GET", std::string(kStorage) + "changes", &nothing, "/data/items", "/data/items"},
      {"device touch", "POST", std::string(kStorage) + "devices/touch", &nothing, "/data", ""},
      {"upload start", "POST", std::string(kStorage) + "uploads/init", &edit, "/data/id", "/data/id"},
      {"upload chunk", "PUT", std::string(kStorage) + "uploads/up_", &edit, "/data/received",
       "/data/received"},
      {"upload complete", "POST", std::string(kStorage) + "uploads/up_", &edit, "/data/item", "/data/item"},
      {"download", "GET", std::string(kStorage) + "items/csitem_strictdownload0000000001/content",
       &remote_new, "", ""},
      // The delete's answer carries nothing the run reads: only an answer that is no JSON is refused.
      {"delete", "DELETE", std::string(kStorage) + "items/", &local_delete, "", ""},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<Fault, std::string>> faults{{Fault::html_page, ""}, {Fault::cut_json, ""}};
    if (!row.type_member.empty()) faults.emplace_back(Fault::wrong_type, row.type_member);
    if (!row.missing_member.empty()) faults.emplace_back(Fault::missing_member, row.missing_member);
    for (const auto& [fault, member] : faults) {
      SCOPED_TRACE(std::string(row.call) + " / fault " + std::to_string(static_cast<int>(fault)) + " " +
                   member);
      (*row.arrange)();
      const auto before = user_files(data_a_);
      const int changed = proxy_.rewritten();
      // The chunk and the completion share the upload's path: the completion is told by its method.
      proxy_.set_rule(Proxy::Rule{row.method, row.path, fault, member, 1});
      auto [status, body] = try_sync(*a_);
      proxy_.set_rule(std::nullopt);
      ASSERT_EQ(proxy_.rewritten(), changed + 1) << "the run never made the call";
      expect_unreadable_failure(*a_, status, body);
      // Nothing on this computer was deleted, moved aside or rewritten by the failed run.
      EXPECT_EQ(user_files(data_a_), before);
      EXPECT_EQ(send(*a_, "GET", "/api/v1/employees/" + employee).status(), 200);

      // With the answer whole again the next run succeeds and the failure goes.
      const json next = sync(*a_);
      EXPECT_EQ(next.value("deferred", true), false) << next.dump();
      EXPECT_FALSE(status_of(*a_).contains("lastRunFailure"));
    }
  }
  EXPECT_NE(tarvo::testing::read_text_file(entries(data_a_) / "taste.md").find("喜欢黑咖啡"),
            std::string::npos);
}

TEST_F(SyncStrictAnswers, TheCloudStorageRoutesRefuseAnAnswerTheyCannotRead) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  (void)sync(*a_);
  const json preferences_before = json_of(send(*a_, "GET", "/api/v1/cloud-storage/preferences"));
  struct Row {
    const char* what;
    const char* method;
    const char* route;
    const char* body;
    std::string cloud_path;
    std::string member;  // "": the route reads no member, so only an answer that is no JSON is refused
  };
  const Row rows[] = {
      {"devices", "GET", "/api/v1/cloud-storage/devices", "", std::string(kStorage) + "devices", ""},
      {"preferences", "GET", "/api/v1/cloud-storage/preferences", "", std::string(kStorage) + "preferences",
       "/data/selectedTypes"},
      {"preferences saved", "PUT", "/api/v1/cloud-storage/preferences",
       R"({"mode":"manual","selectedTypes":["skill","memory","employee","schedule","conversation"]})",
       std::string(kStorage) + "preferences", "/data/mode"},
      {"items", "GET", "/api/v1/cloud-storage/items", "", std::string(kStorage) + "items", ""},
  };
  for (const Row& row : rows)
    for (Fault fault : {Fault::html_page, Fault::cut_json, Fault::wrong_type, Fault::missing_member}) {
      if (row.member.empty() && (fault == Fault::wrong_type || fault == Fault::missing_member)) continue;
      SCOPED_TRACE(std::string(row.what) + " / fault " + std::to_string(static_cast<int>(fault)));
      const int changed = proxy_.rewritten();
      proxy_.set_rule(Proxy::Rule{row.method, row.cloud_path, fault, row.member, 1});
      auto answer = send(*a_, row.method, row.route, row.body);
      proxy_.set_rule(std::nullopt);
      ASSERT_EQ(proxy_.rewritten(), changed + 1);
      const json body = json_of(answer);
      EXPECT_EQ(answer.status(), 502) << body.dump();
      EXPECT_EQ(body.value("error", ""), kUnreadable) << body.dump();
      EXPECT_FALSE(body.value("details", "").empty()) << body.dump();
      // A garbled answer never replaces the preferences kept here.
      EXPECT_EQ(json_of(send(*a_, "GET", "/api/v1/cloud-storage/preferences")), preferences_before);
    }
}

TEST_F(SyncStrictAnswers, APortalPageOrACutListingLeavesEverythingOnBothComputers) {
  // A has files, an employee, a conversation, a skill and a memory entry, all in the cloud; B has taken
  // them in and has an edit and a new note of its own that the cloud has not seen.
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  tarvo::testing::write_text_file(user_root(data_a_) / "skills" / "weekly" / "SKILL.md",
                                  "---\nname: weekly\ndescription: 写周报\n---\n# 周报\n");
  tarvo::testing::write_text_file(entries(data_a_) / "taste.md", "---\nname: 口味\n---\n喜欢黑咖啡\n");
  ASSERT_EQ(send(*a_, "POST", "/api/v1/employees",
                 R"({"name":"写手","role":"撰稿","description":"写周报","avatar":"a.png"})")
                .status(),
            200);
  auto conversation = send(*a_, "POST", "/api/v1/conversations", "{}");
  ASSERT_EQ(conversation.status(), 200) << conversation.text();
  const std::string chat = json_of(conversation)["id"];
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + chat, R"({"title":"周报"})").status(), 200);
  (void)sync(*a_);
  const json taken = sync(*b_);
  ASSERT_GE(taken["downloadedItemCount"].get<int>(), 5) << taken.dump();
  ASSERT_TRUE(fs::exists(user_root(data_b_) / "skills" / "weekly" / "SKILL.md"));
  tarvo::testing::write_text_file(notes(data_b_), "one\nedited on b\n");
  tarvo::testing::write_text_file(notes(data_b_, "new-on-b.md"), "new\n");

  for (Fault fault : {Fault::html_page, Fault::cut_json}) {
    for (auto* program : {a_.get(), b_.get()}) {
      const auto& data = program == a_.get() ? data_a_ : data_b_;
      SCOPED_TRACE(std::string(program == a_.get() ? "A" : "B") + " fault " +
                   std::to_string(static_cast<int>(fault)));
      const auto before = user_files(data);
      const json conversations = json_of(send(*program, "GET", "/api/v1/conversations"));
      const json employees = json_of(send(*program, "GET", "/api/v1/employees"));
      proxy_.set_rule(Proxy::Rule{"GET", std::string(kStorage) + "items/page", fault, "", 1});
      auto [status, body] = try_sync(*program);
      proxy_.set_rule(std::nullopt);
      expect_unreadable_failure(*program, status, body);
      EXPECT_EQ(body.value("deletedItemCount", 0), 0);
      EXPECT_EQ(user_files(data), before);
      EXPECT_EQ(json_of(send(*program, "GET", "/api/v1/conversations")), conversations);
      EXPECT_EQ(json_of(send(*program, "GET", "/api/v1/employees")), employees);
    }
  }
  // Whole again, B's edit and new note go up and A takes them in; nothing was lost on the way.
  EXPECT_GE(sync(*b_)["uploadedItemCount"].get<int>(), 2);
  (void)sync(*a_);
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_a_)), "one\nedited on b\n");
  EXPECT_EQ(tarvo::testing::read_text_file(notes(data_a_, "new-on-b.md")), "new\n");
  for (const auto& item : cloud_.stored_item_records())
    EXPECT_FALSE(item.value("deleted", false)) << item.dump();
}

TEST_F(SyncStrictAnswers, AMemoryEntryTakenInIsNotSentBackAndARefusedKeyAsksToSignInAgain) {
  tarvo::testing::write_text_file(entries(data_a_) / "taste.md", "---\nname: 口味\n---\n喜欢黑咖啡\n");
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  auto memory_revision = [&] {
    for (const auto& item : cloud_.stored_item_records())
      if (item.value("category", "") == "memory") return item.value("revision", "");
    return std::string();
  };
  const std::string revision = memory_revision();
  EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
  for (int round = 0; round < 2; ++round)
    for (auto* program : {b_.get(), a_.get()}) {
      const json quiet = sync(*program);
      EXPECT_EQ(quiet["uploadedItemCount"], 0) << quiet.dump();
      EXPECT_EQ(quiet["downloadedItemCount"], 0) << quiet.dump();
    }
  EXPECT_EQ(memory_revision(), revision);

  // Every request refused, the renewed key too: the run says to sign in again.
  cloud_.set_storage_auth_mode(tarvo::test::StorageAuthMode::Unauthorized401Always);
  auto [status, body] = try_sync(*a_);
  EXPECT_EQ(status, 401) << body.dump();
  EXPECT_NE(body.value("error", "").find("重新登录"), std::string::npos) << body.dump();
  const json seen = status_of(*a_);
  EXPECT_NE(seen["lastRunFailure"].value("message", "").find("重新登录"), std::string::npos) << seen.dump();
  EXPECT_NE(seen["lastRunFailure"].value("details", "").find("401"), std::string::npos) << seen.dump();
  cloud_.set_storage_auth_mode(tarvo::test::StorageAuthMode::Normal);
}

TEST_F(SyncStrictAnswers, AChangeThatWaitsForItsSettleTimeSaysWhenItGoes) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  auto r = send(*a_, "POST", "/api/v1/cloud-storage/sync", R"({"forceApply":false})");
  const json held = json_of(r);
  ASSERT_EQ(r.status(), 200) << held.dump();
  EXPECT_EQ(held["uploadedItemCount"], 0) << held.dump();
  ASSERT_TRUE(held.contains("waitingItems")) << held.dump();
  ASSERT_EQ(held["waitingItems"].size(), 1u) << held.dump();
  const json& item = held["waitingItems"][0];
  EXPECT_EQ(item["category"], "memory");
  EXPECT_EQ(item["text"], "记忆刚改过，约 5 分钟后上传");
  EXPECT_GT(item["readyInSeconds"].get<int>(), 0);
  EXPECT_EQ(status_of(*a_)["result"]["waitingItems"], held["waitingItems"]);
}

TEST_F(SyncStrictAnswers, EachKindThatWaitsIsNamedByItsOwnLabel) {
  tarvo::testing::write_text_file(user_root(data_a_) / "skills" / "waits" / "SKILL.md",
                                  "---\nname: waits\ndescription: 试验\n---\n正文\n");
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  runtime::agenda::AgendaItem schedule;
  schedule.id = "agenda-waits";
  schedule.title = "日报";
  schedule.prompt = "写日报";
  schedule.organizer_employee_id = "emp-waits";
  schedule.participants.push_back(runtime::agenda::Participant{"emp-waits"});
  schedule.timezone = "UTC";
  schedule.start_at = schedule.created_at = schedule.updated_at = std::chrono::system_clock::now();
  ASSERT_TRUE(runtime::agenda::insert_agenda_item(runtime::agenda::agenda_store_at(user_root(data_a_)), schedule));
  auto r = send(*a_, "POST", "/api/v1/cloud-storage/sync", R"({"forceApply":false})");
  const json held = json_of(r);
  ASSERT_EQ(r.status(), 200) << held.dump();
  std::map<std::string, std::string> said;
  for (const auto& item : held.value("waitingItems", json::array()))
    said[item.value("category", "")] = item.value("text", "");
  const std::map<std::string, std::string> labels{{"skill", "技能"}, {"memory", "记忆"}, {"schedule", "定时任务"}};
  for (const auto& [category, label] : labels) {
    SCOPED_TRACE(category);
    ASSERT_TRUE(said.count(category)) << held.dump();
    EXPECT_TRUE(said[category].starts_with(label + "刚改过，约 ")) << said[category];
  }
}

// ---- the last failure and a restart ----
using SyncStatusAfterRestart = StrictAnswers;

TEST_F(SyncStatusAfterRestart, AFailedRunIsShownAfterARestartUntilARunSucceeds) {
  tarvo::testing::write_text_file(notes(data_a_), "one\n");
  (void)sync(*a_);
  tarvo::testing::write_text_file(notes(data_a_), "two\n");
  proxy_.set_rule(Proxy::Rule{"GET", std::string(kStorage) + "items/page", Fault::html_page, "", 1});
  auto [status, body] = try_sync(*a_);
  proxy_.set_rule(std::nullopt);
  ASSERT_EQ(status, 502) << body.dump();
  const json failed = status_of(*a_)["lastRunFailure"];
  ASSERT_TRUE(failed.is_object());

  // Twice over: the start does not forget it, and a second start neither.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_TRUE(a_->interrupt());
    a_ = start(home_a_, data_a_);
    const json seen = status_of(*a_);
    ASSERT_TRUE(seen.contains("lastRunFailure")) << seen.dump();
    EXPECT_EQ(seen["lastRunFailure"], failed) << seen.dump();
  }
  // A run that succeeds ends it, also for the next start.
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 1);
  EXPECT_FALSE(status_of(*a_).contains("lastRunFailure"));
  ASSERT_TRUE(a_->interrupt());
  a_ = start(home_a_, data_a_);
  EXPECT_FALSE(status_of(*a_).contains("lastRunFailure"));
}

}  // namespace
}  // namespace tarvo::web_api::test
