// The cloud-storage routes of the web API server, signed in against the loopback cloud: the account guard
// around every request, the sync lock of item deletes, the local commits, and the save-as download.
#include "web_api/cloud/cloud_storage_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/sha256.h"
#include "server/cloud_storage/save_authorization.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/fs_atomic.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_routes_fixture.h"
#include "web_api/host_services.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class CloudAccountGuard : public CloudRoutes {};

// The five are the four X-Tarvo- names, compared in the order they were sent, and Authorization,
// which is checked by itself.
TEST_F(CloudAccountGuard, PreferencesCarryTheFiveHeadersInOrderAndAreStoredLocally) {
  auto r = send(net::HttpMethod::get, "/cloud-storage/preferences");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(json::parse(r.text()), (json{{"mode", "manual"}, {"selectedTypes", {"skill", "memory"}}}));
  auto seen = storage_requests();
  // Signing in during SetUp makes no storage request, so this read is the first and only one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/cloud-storage/preferences");
  std::vector<std::string> names;
  // rfind with position 0 can match only at the start of the name, so this is a prefix test.
  for (const auto& [name, value] : seen[0].headers.fields())
    if (name.rfind("X-Tarvo-", 0) == 0) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Tarvo-Device-Id", "X-Tarvo-Platform", "X-Tarvo-Device-Model",
                                             "X-Tarvo-App-Version"}));
  EXPECT_FALSE(seen[0].headers.contains("X-Tarvo-Device-Name"));
  // Checks the scheme alone; the token differs from run to run.
  EXPECT_EQ(seen[0].header("Authorization").rfind("Bearer ", 0), 0u);
  const auto stored =
      json::parse(tarvo::testing::read_text_file(user_root() / "cloud-storage" / "preferences.json"));
  EXPECT_EQ(stored["mode"], "manual");
}

// The answer is valid JSON, but its mode is a number. Unlike the routes that pass the cloud's
// answer on, this one reads it, so a wrong type gets the same 502 as text that is no JSON.
TEST_F(CloudAccountGuard, AnswerThatIsNoPreferenceFailsAsAnUnreadableAnswer) {
  cloud_->queue_storage_answer(200, R"({"data":{"mode":3}})");
  auto r = send(net::HttpMethod::get, "/cloud-storage/preferences");
  EXPECT_EQ(r.status(), 502);
  EXPECT_EQ(json::parse(r.text()).value("error", ""), "云端返回了无法识别的内容，请稍后重试") << r.text();
  // The answer is checked before the local copy is written, so a bad one leaves no file behind.
  EXPECT_FALSE(fs::exists(user_root() / "cloud-storage" / "preferences.json"));
}

// A disk that takes nothing (every atomic write fails at its flush with ENOSPC) while the scope lasts.
class FullDisk {
 public:
  // The server runs in this process, so a fault set here also hits the writes it makes while
  // answering a request.
  FullDisk() { storage::testing::set_write_atomic_fault(storage::testing::AtomicWriteStep::Sync, 28); }
  // Clears the fault on every way out of the scope, also when an ASSERT returns early, so it
  // cannot leak into the next test.
  ~FullDisk() { storage::testing::set_write_atomic_fault(std::nullopt); }
  // A copy would clear the fault when it is destroyed, while the first object's scope still lasts.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

// A change the disk cannot take is told in Chinese without a path and changes nothing: the local copy
// stays, and the cloud is given back the mode on disk, so a restart (which reads the cloud) keeps it too.
TEST_F(CloudAccountGuard, APreferencesChangeTheDiskRefusesChangesNothing) {
  // The first read creates the local copy, which the failed change must leave as it is.
  ASSERT_EQ(send(net::HttpMethod::get, "/cloud-storage/preferences").status(), 200);
  const fs::path file = user_root() / "cloud-storage" / "preferences.json";
  const std::string before = tarvo::testing::read_text_file(file);
  // The lambda ends the full disk as soon as the answer is there, so the checks and the read below
  // work with a normal disk again.
  net::HttpResponse r = [&] {
    FullDisk full;
    return send(net::HttpMethod::put, "/cloud-storage/preferences", R"({"mode":"auto","selectedTypes":["skill"]})");
  }();
  EXPECT_EQ(r.status(), 422);
  const std::string error = json::parse(r.text()).value("error", "");
  EXPECT_EQ(error, "云同步偏好无法保存到本机，设置没有更改：请检查磁盘空间和数据目录的写入权限后重试") << r.text();
  EXPECT_EQ(r.text().find(user_root().string()), std::string::npos) << "no path: " << r.text();
  EXPECT_EQ(tarvo::testing::read_text_file(file), before);
  auto seen = storage_requests();
  // The three are the first GET, the PUT with the new mode, and the PUT that gives the old mode
  // back. The cloud is therefore changed before the disk is tried.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[2].method, "PUT");
  // The body is compared with the file as it was before the change: both the mode and the selected
  // types go back.
  EXPECT_EQ(json::parse(seen[2].body), json::parse(before)) << "the cloud is given back the mode on disk";
  auto read = send(net::HttpMethod::get, "/cloud-storage/preferences");
  ASSERT_EQ(read.status(), 200);
  EXPECT_EQ(json::parse(read.text())["mode"], "manual") << "the mode in force is the one on disk";
}

// A read writes only what differs from the local copy, and a disk that takes nothing never fails it.
TEST_F(CloudAccountGuard, APreferencesReadWritesOnlyAChangeAndNeverFailsForTheDisk) {
  ASSERT_EQ(send(net::HttpMethod::get, "/cloud-storage/preferences").status(), 200);
  const fs::path file = user_root() / "cloud-storage" / "preferences.json";
  // Text and time are both kept: the text alone would not show a rewrite with the same content.
  const std::string stored = tarvo::testing::read_text_file(file);
  const auto written = fs::last_write_time(file);
  {
    FullDisk full;
    // The cloud's answer equals the local copy here, so there is nothing to write and the fault
    // does not matter.
    auto same = send(net::HttpMethod::get, "/cloud-storage/preferences");
    EXPECT_EQ(same.status(), 200) << same.text();
    // Now the cloud differs from the local copy, so the read has something to write and the disk
    // refuses it. The page still gets the cloud's mode, "auto", and not the "manual" on disk.
    cloud_->set_storage_preferences(json{{"mode", "auto"}, {"selectedTypes", {"skill"}}});
    auto changed = send(net::HttpMethod::get, "/cloud-storage/preferences");
    EXPECT_EQ(changed.status(), 200) << changed.text();
    EXPECT_EQ(json::parse(changed.text())["mode"], "auto");
  }
  EXPECT_EQ(tarvo::testing::read_text_file(file), stored);
  EXPECT_EQ(fs::last_write_time(file), written) << "an unchanged copy is never written";
  // The disk works again. The copy still differs from the cloud, so this read makes up for the
  // write that failed.
  ASSERT_EQ(send(net::HttpMethod::get, "/cloud-storage/preferences").status(), 200);
  EXPECT_EQ(json::parse(tarvo::testing::read_text_file(file))["mode"], "auto") << "the next read writes the change";
}

TEST_F(CloudAccountGuard, ItemDeleteAndRestoreWhileTheSyncLockIsHeldSendNothing) {
  // Takes the lock the server itself uses, as both run in one process. held lives to the end of
  // the test, so the device delete at the bottom also runs while the lock is taken.
  auto held = server::cloud_sync::cloud_sync_lock().try_lock();
  ASSERT_TRUE(held);
  for (auto [method, path] : {std::pair{net::HttpMethod::del, "/cloud-storage/items/i1"},
                              std::pair{net::HttpMethod::post, "/cloud-storage/items/i1/restore"}}) {
    SCOPED_TRACE(path);
    auto r =
        send(method, path, method == net::HttpMethod::post ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status(), 409);
    EXPECT_EQ(json::parse(r.text()),
              (json{{"error", "该内容正在同步，请稍后再试"}, {"code", "cloud_sync_busy"}}));
  }
  // Neither a request nor a state file: the lock is tried before the item is marked as pending, so
  // a busy answer leaves nothing to undo.
  EXPECT_TRUE(storage_requests().empty());
  EXPECT_FALSE(fs::exists(user_root() / "cloud-storage" / "state.json"));
  // A device delete takes no lock.
  EXPECT_EQ(send(net::HttpMethod::del, "/cloud-storage/devices/d1").status(), 200);
  // The first entry in the list is the device delete, which again shows that the two refused calls
  // sent nothing.
  EXPECT_EQ(storage_requests().at(0).target, "/v1/cloud-storage/devices/d1");
}

TEST_F(CloudAccountGuard, RetainLocalDeleteOfAnUnknownItemRetainsTheEngineKey) {
  // There is no state file yet, so i1 cannot be looked up and the key comes from the query.
  // %20skill decodes to " skill", which is trimmed, and with k it gives "skill\nk".
  auto r = send(net::HttpMethod::del, "/cloud-storage/items/i1?category=%20skill&logicalKey=k");
  ASSERT_EQ(r.status(), 200) << r.text();
  auto seen = storage_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  // category and logicalKey stay on this side; the cloud gets retainLocal=true in their place.
  EXPECT_EQ(seen[0].target, "/v1/cloud-storage/items/i1?retainLocal=true");
  const auto state =
      json::parse(tarvo::testing::read_text_file(user_root() / "cloud-storage" / "state.json"));
  EXPECT_EQ(state["locallyRetainedKeys"], json::array({"skill\nk"}));
  EXPECT_TRUE(state["pendingCloudDeleteKeys"].empty());
}

TEST_F(CloudAccountGuard, KnownItemIsForgottenAndAFailedDeleteKeepsItPending) {
  const fs::path bases = user_root() / "cloud-storage" / "bases";
  fs::create_directories(bases);
  // A base file is named after the SHA-256 of the item's key in hex, so the test can build the
  // path without asking the server.
  const fs::path base = bases / (sha256_hex("memory\np1") + ".bin");
  tarvo::testing::write_text_file(base, "base");
  const json other{{"itemId", "i8"}, {"revision", "1"}, {"contentSha256", "h"}};
  // Two known items: i9 under "memory\np1", which is deleted below, and i8 under "skill\nother",
  // which must survive. The deletes name no category, so the key has to be found through the item
  // id.
  json state{{"items", {{"memory\np1", {{"itemId", "i9"}, {"revision", "2"}, {"contentSha256", "h"}}},
                        {"skill\nother", other}}},
             {"pendingUploads", {{"memory\np1", {{"fingerprint", "f"}, {"firstSeenAtMs", 1}, {"stableSinceAtMs", 1}}}}},
             {"extra", 1}};
  tarvo::testing::write_text_file(user_root() / "cloud-storage" / "state.json", state.dump());

  // The queued answer serves the first delete alone. The second one meets the fixture's normal
  // answer and succeeds.
  cloud_->queue_storage_answer(500, R"({"error":{"code":"boom","message":"云端故障"}})");
  auto failed = send(net::HttpMethod::del, "/cloud-storage/items/i9");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(json::parse(failed.text()), (json{{"error", "云端故障"}, {"code", "boom"}}));
  auto pending = json::parse(tarvo::testing::read_text_file(user_root() / "cloud-storage" / "state.json"));
  // After the failure the key is still mapped to its item id and the base file is kept, so the
  // delete can be tried again.
  EXPECT_EQ(pending["pendingCloudDeleteKeys"], (json{{"memory\np1", "i9"}}));
  EXPECT_TRUE(fs::exists(base));

  // Success clears the item's entry, its pending upload, its pending delete and its base file, and
  // adds the key to the retained ones.
  ASSERT_EQ(send(net::HttpMethod::del, "/cloud-storage/items/i9").status(), 200);
  auto after = json::parse(tarvo::testing::read_text_file(user_root() / "cloud-storage" / "state.json"));
  EXPECT_EQ(after["items"]["skill\nother"]["itemId"], "i8");
  // One entry is left of two, so the delete took out its own item and nothing else.
  EXPECT_EQ(after["items"].size(), 1u);
  EXPECT_TRUE(after["pendingUploads"].empty());
  EXPECT_TRUE(after["pendingCloudDeleteKeys"].empty());
  EXPECT_EQ(after["locallyRetainedKeys"], json::array({"memory\np1"}));
  // Members the state record does not name are not kept.
  EXPECT_FALSE(after.contains("extra"));
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(CloudAccountGuard, LeaseTransferClearsTheLocalMarkerOnlyForARealTransfer) {
  // The marker is a file under the account's folder, its path built from resource type and id. The
  // rows below differ in whether a lease call removes it.
  const fs::path marker = server::cloud_sync::local_execution_marker_path(user_root(), "employee", "e1");
  struct Row {
    json body;
    bool cleared;
    int status;  // the cloud refuses a request without a resource id
  };
  // The first row is a release in spite of its transfer member, so the marker stays. The second
  // has a blank id and is refused by the cloud. In the third " e1 " is trimmed to e1, which finds
  // the marker.
  const Row rows[] = {
      {{{"transfer", true}, {"release", true}, {"resourceType", "employee"}, {"resourceId", "e1"}}, false, 200},
      {{{"transfer", true}, {"resourceType", "employee"}, {"resourceId", "   "}}, false, 400},
      {{{"transfer", true}, {"resourceType", "employee"}, {"resourceId", " e1 "}}, true, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.dump());
    // Puts the marker back before each row, as a row that clears it would otherwise decide the
    // result of the next.
    fs::create_directories(marker.parent_path());
    tarvo::testing::write_text_file(marker, "e1");
    auto r = send(net::HttpMethod::post, "/cloud-storage/execution-leases", row.body.dump());
    EXPECT_EQ(r.status(), row.status) << r.text();
    // The body reaches the cloud with its padding: the id is trimmed for the local marker, not in
    // what is sent.
    EXPECT_EQ(json::parse(storage_requests().back().body), row.body);
    EXPECT_EQ(!fs::exists(marker), row.cleared);
  }
}

TEST_F(CloudAccountGuard, SignedOutAndCloudErrorsAnswerWithTheirStatus) {
  // The error has a type but no message, so the type serves as the code and the page gets a
  // general text.
  cloud_->queue_storage_answer(404, R"({"error":{"type":"not_found"}})");
  auto missing = send(net::HttpMethod::get, "/cloud-storage/usage?cursor=a%25b");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(json::parse(missing.text()), (json{{"error", "云端存储请求失败"}, {"code", "not_found"}}));
  // The query goes on as it came: decoding %25 would give a%b, and encoding it once more a%2525b.
  EXPECT_EQ(storage_requests().back().target, "/v1/cloud-storage/usage?cursor=a%25b");
  ASSERT_EQ(send(net::HttpMethod::del, "/account/session").status(), 200);
  auto out = send(net::HttpMethod::get, "/cloud-storage/usage");
  EXPECT_EQ(out.status(), 422);
  EXPECT_EQ(out.text(), R"({"error":"未登录"})");
}

class CloudSaveAs : public CloudRoutes {
 protected:
  // The authorization is a text made by grants_, the same table the server looks it up in, so a
  // test can grant a place without any dialog.
  net::HttpResponse save_as(const std::string& item, const std::string& authorization) {
    return send(net::HttpMethod::post, "/cloud-storage/items/" + item + "/save-as",
                json{{"saveAuthorization", authorization}}.dump());
  }
};

TEST_F(CloudSaveAs, SavesWhereTheUserChoseOnceAndOnlyOnce) {
  const std::string content(300'000, 'q');
  tarvo::test::StorageItem item;
  item.content = content;
  // The digest must match the content, or the download is refused as in the test after this one.
  item.digest = sha256_hex(content);
  cloud_->put_storage_item("i1", item);
  // Neither chosen nor deep exists yet; the save has to create both folders.
  const fs::path destination = data_home() / "chosen" / "deep" / "report.bin";
  auto text = grants_->grant("i1", destination).value();
  // The blanks around the text are trimmed before the lookup, so the padded authorization is still
  // found.
  auto r = save_as("i1", " " + text + " ");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  EXPECT_EQ(tarvo::testing::read_text_file(destination), content);
  // Lists the folder to show that no temporary file stays next to the saved one.
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(destination.parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"report.bin"});
  // The same text again, and a text for another item, are refused.
  auto again = save_as("i1", text);
  EXPECT_EQ(again.status(), 422);
  EXPECT_EQ(again.text(), R"({"error":"保存位置授权无效或已过期"})");
  // A grant for i2 tried on i1 is refused and used up by that attempt: the call that follows, with
  // the right item, is refused too.
  auto other = grants_->grant("i2", destination).value();
  EXPECT_EQ(save_as("i1", other).text(), R"({"error":"保存位置授权无效或已过期"})");
  EXPECT_EQ(save_as("i2", other).text(), R"({"error":"保存位置授权无效或已过期"})");
}

TEST_F(CloudSaveAs, CloudErrorsAndBadDigestsLeaveTheDestinationAlone) {
  const fs::path destination = data_home() / "chosen" / "a.txt";
  fs::create_directories(destination.parent_path());
  // An existing file with its own content makes both an overwrite and a truncation visible.
  tarvo::testing::write_text_file(destination, "mine");
  tarvo::test::StorageItem item;
  item.content = "cloud";
  // This is the digest of another text, so the download arrives complete and fails at the check.
  item.digest = sha256_hex("other");
  cloud_->put_storage_item("bad", item);
  struct Row {
    const char* item;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"bad", 422, R"({"error":"云端下载内容校验失败"})"},
      {"absent", 404, R"({"error":"内容不存在","code":"not_found"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item);
    // Each row needs its own grant, because a failed save uses it up as well.
    auto text = grants_->grant(row.item, destination).value();
    auto r = save_as(row.item, text);
    EXPECT_EQ(r.status(), row.status);
    EXPECT_EQ(r.text(), row.body);
    EXPECT_EQ(tarvo::testing::read_text_file(destination), "mine");
    // One entry means that the file from before is still alone: a failed download leaves no
    // partial file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(grants_->table().lock().value()->count(text), 0u);  // released
  }
}

TEST_F(CloudSaveAs, CancelRoute) {
  auto text = grants_->grant("i1", data_home() / "x.txt").value();
  auto cancel = [&](const std::string& item) {
    return send(net::HttpMethod::post, "/cloud-storage/items/" + item + "/save-as/cancel",
                json{{"saveAuthorization", text}}.dump());
  };
  // A cancel for the wrong item is refused without touching the grant, as the next cancel, for i1,
  // still finds it.
  EXPECT_EQ(cancel("i2").text(), R"({"error":"保存任务与云端项目不匹配"})");
  EXPECT_EQ(cancel("i1").text(), R"({"status":"cancelled"})");
  // A cancelled authorization is refused and removed.
  EXPECT_EQ(save_as("i1", text).text(), R"({"error":"保存位置授权无效或已过期"})");
  // The refused save removed the entry, so there is nothing left to cancel. The order matters:
  // this answer depends on the save having been tried before.
  EXPECT_EQ(cancel("i1").text(), R"({"status":"already_finished"})");
}

class ExecutionLeaseRoute : public CloudRoutes {};

TEST_F(ExecutionLeaseRoute, BodyGoesAsItCameAndOnlyATransferClearsTheMarker) {
  const fs::path marker = server::cloud_sync::local_execution_marker_path(user_root(), "employee", "e1");
  struct Row {
    const char* name;
    std::string body;
    int status;
    bool cleared;
    std::string answer;
  };
  // Each row is checked against the employee marker e1. The agent row has the same id but another
  // type, so the marker stays. The id ".." is accepted by the cloud and refused afterwards, when
  // the local path is built, which is why that row expects 422 and still finds its body at the
  // cloud.
  const Row rows[] = {
      {"transfer with a padded id",
       R"({"transfer":true,"resourceType":"employee","resourceId":" e1 ","x":[1]})", 200, true,
       R"({"accepted":true})"},
      // Neither a transfer nor any other lease call: the cloud refuses it, as the service does.
      {"transfer as the string true", R"({"transfer":"true","resourceType":"employee","resourceId":"e1"})",
       400, false, R"({"error":"执行租约请求缺少 resourceType、resourceId 或调用方式","code":"invalid_request"})"},
      {"a release", R"({"transfer":true,"release":true,"resourceType":"employee","resourceId":"e1"})", 200,
       false, R"({"accepted":true})"},
      {"an agent", R"({"transfer":true,"resourceType":"agent","resourceId":"e1"})", 200, false,
       R"({"accepted":true})"},
      {"a blank id", R"({"transfer":true,"resourceType":"employee","resourceId":"  "})", 400, false,
       R"({"error":"执行租约请求缺少 resourceType、resourceId 或调用方式","code":"invalid_request"})"},
      {"an array", R"([true,"employee","e1"])", 400, false, R"({"error":"执行租约请求缺少 resourceType、resourceId 或调用方式","code":"invalid_request"})"},
      {"an unsafe id", R"({"transfer":true,"resourceType":"schedule","resourceId":".."})", 422, false,
       R"({"error":"云端记录 ID 不安全"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(marker.parent_path());
    tarvo::testing::write_text_file(marker, "e1");
    auto r = send(net::HttpMethod::post, "/cloud-storage/execution-leases", row.body);
    EXPECT_EQ(r.status(), row.status);
    EXPECT_EQ(r.text(), row.answer);
    // The cloud got the whole body in each row, with the unknown member x, the padded id and even
    // the array. Parsed values are compared, not the text.
    EXPECT_EQ(cloud_->execution_lease_bodies().back(), json::parse(row.body));
    EXPECT_EQ(storage_requests().back().target, "/v1/cloud-storage/execution-leases");
    EXPECT_EQ(!fs::exists(marker), row.cleared);
  }
  // A transfer of a resource without a marker is still a success.
  auto none = send(net::HttpMethod::post, "/cloud-storage/execution-leases",
                   R"({"transfer":true,"resourceType":"schedule","resourceId":"s404"})");
  EXPECT_EQ(none.status(), 200) << none.text();
}

TEST_F(ExecutionLeaseRoute, RefusedTransferKeepsTheMarkerAndBadBodiesSendNothing) {
  const fs::path marker = server::cloud_sync::local_execution_marker_path(user_root(), "employee", "e1");
  fs::create_directories(marker.parent_path());
  tarvo::testing::write_text_file(marker, "e1");
  // Here the body is a proper transfer and only the cloud's answer is a refusal, so the marker may
  // go only after the cloud has agreed.
  cloud_->queue_storage_answer(409, R"({"error":{"code":"lease_held","message":"租约被占用"}})");
  auto refused = send(net::HttpMethod::post, "/cloud-storage/execution-leases",
                      R"({"transfer":true,"resourceType":"employee","resourceId":"e1"})");
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(json::parse(refused.text()), (json{{"error", "租约被占用"}, {"code", "lease_held"}}));
  EXPECT_TRUE(fs::exists(marker));
  // Taken after the refused transfer, so that the two bad bodies below must add nothing to it.
  const auto sent = storage_requests().size();
  // The empty string is still a body for send(), as the optional holds a value; it is refused with
  // 400 because it is no JSON.
  EXPECT_EQ(send(net::HttpMethod::post, "/cloud-storage/execution-leases", "").status(), 400);
  // Built by hand, since send() attaches a body as JSON. The text {} would parse, so the 415 comes
  // from the content type alone.
  auto plain = net::HttpRequest::post(server_->url("/api/v1/cloud-storage/execution-leases"));
  plain.bytes("{}", "text/plain");
  EXPECT_EQ(server_->send(std::move(plain)).status(), 415);
  EXPECT_EQ(storage_requests().size(), sent);
}

}  // namespace
}  // namespace tarvo::web_api::test
