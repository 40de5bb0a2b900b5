// The sync control routes signed in against the loopback cloud: devices, item delete and restore rows,
// preferences, sync requests and status, the local state and the binding of a parked memory project.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "common/sha256.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/projects/project_bindings.h"
#include "support/cloud_fixture.h"
#include "web_api/cloud/cloud_routes_fixture.h"
#include "web_api/cloud/local_state_routes.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Creates missing parent directories first, so a test can name a deep path at once. The unnamed
// stream truncates an existing file and closes at the end of the statement, so a request sent on
// the next line reads the full text.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) { return tarvo::testing::read_text_file(file); }

class CloudDeviceRoutes : public CloudRoutes {};

TEST_F(CloudDeviceRoutes, PutPassesTheBodyUnchangedAndAnswersTheCloud) {
  struct Row {
    std::string body;
    int cloud_status;
    std::string cloud_body;
    int status;
    json answer;
  };
  // The rows fix how an answer is unpacked. An object with "data" answers its content, an object
  // without it is passed on whole, and an empty 204 becomes a 200 with JSON null. In an error the
  // nested message moves up to "error", "code" sits beside it, and the cloud's 404 is kept. The
  // string and array bodies show that the route does not insist on an object.
  const Row rows[] = {
      {R"({"name":"书房"})", 200, R"({"data":{"id":"d1","name":"书房"}})", 200,
       json{{"id", "d1"}, {"name", "书房"}}},
      {R"("just text")", 200, R"({"ok":true})", 200, json{{"ok", true}}},
      {R"([1,2])", 204, "", 200, json(nullptr)},
      {R"({})", 404, R"({"error":{"code":"device_not_found","message":"设备不存在"}})", 404,
       json{{"error", "设备不存在"}, {"code", "device_not_found"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Counted anew in each row, since the loopback cloud keeps its requests across rows; the later
    // check for before + 1 then means exactly one request for this row.
    const std::size_t before = storage_requests().size();
    cloud_->queue_storage_answer(row.cloud_status, row.cloud_body);
    auto r = send(net::HttpMethod::put, "/cloud-storage/devices/d1", row.body);
    EXPECT_EQ(r.status(), row.status) << r.text();
    EXPECT_EQ(json::parse(r.text()), row.answer);
    const auto seen = storage_requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "PUT");
    EXPECT_EQ(seen.back().target, "/v1/cloud-storage/devices/d1");
    // Compared as parsed JSON, so spacing and key order in the forwarded text are free to differ.
    EXPECT_EQ(json::parse(seen.back().body), json::parse(row.body));
  }
  // Nothing local was written.
  EXPECT_FALSE(fs::exists(user_root() / "cloud-storage" / "state.json"));
  // An id that would need encoding in the cloud path is refused before anything is sent.
  const std::size_t before = storage_requests().size();
  // The %20 is decoded to a space inside the id. The refusal carries status 502 although the cloud
  // was not asked, which the unchanged request count confirms.
  auto spaced = send(net::HttpMethod::put, "/cloud-storage/devices/d%201", "{}");
  EXPECT_EQ(spaced.status(), 502);
  EXPECT_EQ(spaced.text(), R"({"error":"云端存储请求路径无效"})");
  EXPECT_EQ(storage_requests().size(), before);
}

TEST_F(CloudDeviceRoutes, SignedOutTheCloudSeesNothing) {
  ASSERT_EQ(send(net::HttpMethod::del, "/account/session").status(), 200);
  // Taken after the sign-out, so a request made by the sign-out itself would not disturb the
  // comparison at the end.
  const std::size_t before = storage_requests().size();
  for (auto [method, path] : {std::pair{net::HttpMethod::get, "/cloud-storage/devices"},
                              std::pair{net::HttpMethod::put, "/cloud-storage/devices/d1"},
                              std::pair{net::HttpMethod::del, "/cloud-storage/devices/d1"},
                              std::pair{net::HttpMethod::get, "/cloud-storage/usage"}}) {
    SCOPED_TRACE(path);
    // Only the PUT carries a body. An empty optional sends none for GET and DELETE, so the four
    // calls differ in nothing else that could explain a refusal.
    auto r =
        send(method, path, method == net::HttpMethod::put ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.text(), R"({"error":"未登录"})");
  }
  EXPECT_EQ(storage_requests().size(), before);
}

class CloudItemDeleteRestore : public CloudRoutes {
 protected:
  fs::path state_file() const { return user_root() / "cloud-storage" / "state.json"; }
};

// Each row starts from a freshly written state with one item, i9 under the key "memory\np1". A
// successful delete records a key as locally retained, and that key comes either from the state,
// by item id, or from the query as category, line feed, logical key. Without a usable key the
// delete still succeeds but marks nothing.
TEST_F(CloudItemDeleteRestore, LocalKeyRows) {
  struct Row {
    const char* what;
    std::string query;
    int cloud_status;
    int status;
    // Expected content of locallyRetainedKeys; the pending member below is the expected
    // pendingCloudDeleteKeys, which maps a key to its item id.
    json retained;
    json pending;
  };
  const json none = json::array();
  const Row rows[] = {
      {"an item the state knows", "", 200, 200, json::array({"memory\np1"}), json::object()},
      {"an unknown skill key", "?category=skill&logicalKey=demo", 200, 200, json::array({"skill\ndemo"}),
       json::object()},
      {"a category that is not synchronised", "?category=notes&logicalKey=demo", 200, 200, none,
       json::object()},
      {"a blank logical key", "?category=skill&logicalKey=%20%20", 200, 200, none, json::object()},
      {"the cloud does not know it: the marks stay", "", 404, 404, none, json{{"memory\np1", "i9"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A row without a query deletes i9, which the state knows. The others delete i5, which the
    // state does not list, so their key can come only from the query: category=skill with
    // logicalKey=demo gives "skill\ndemo".
    const std::string id = row.query.empty() ? "i9" : "i5";
    write(state_file(),
          json{{"items", {{"memory\np1", {{"itemId", "i9"}, {"revision", "2"}, {"contentSha256", "h"}}}}}}
              .dump());
    // Only the failing row queues an answer; the others run on the loopback's own reply. After the
    // 404 the entry "memory\np1" to "i9" is still pending and nothing is retained, so the deletion
    // mark is set before the cloud answers and is lifted only on success.
    if (row.cloud_status != 200)
      cloud_->queue_storage_answer(row.cloud_status,
                                   R"({"error":{"code":"item_not_found","message":"云端项目不存在"}})");
    auto r = send(net::HttpMethod::del, "/cloud-storage/items/" + id + row.query);
    EXPECT_EQ(r.status(), row.status) << r.text();
    // The local parameters category and logicalKey stay out of the cloud's target, which carries
    // retainLocal=true alone.
    EXPECT_EQ(storage_targets().back(), "/v1/cloud-storage/items/" + id + "?retainLocal=true");
    const json state = json::parse(read(state_file()));
    // The fallback makes a missing member equal to an empty one, so the rows hold whether the file
    // omits an empty collection or writes it out.
    EXPECT_EQ(state.value("locallyRetainedKeys", none), row.retained);
    EXPECT_EQ(state.value("pendingCloudDeleteKeys", json::object()), row.pending);
  }
}

TEST_F(CloudItemDeleteRestore, RefusalsBeforeAnyRequest) {
  write(state_file(), R"({"items":{}})");
  const std::string before = read(state_file());
  {
    // Holding the lock here plays the part of a running sync cycle. It is released at the closing
    // brace, and the delete further down depends on that to get its 200.
    auto held = server::cloud_sync::cloud_sync_lock().try_lock();
    ASSERT_TRUE(held);
    auto busy = send(net::HttpMethod::del, "/cloud-storage/items/i1?category=skill&logicalKey=demo");
    EXPECT_EQ(busy.status(), 409);
    EXPECT_EQ(json::parse(busy.text()).at("code"), "cloud_sync_busy");
    // The file is compared byte for byte, because a delete turned away with 409 must not leave a
    // pending mark behind.
    EXPECT_EQ(read(state_file()), before);
  }
  // The same query parameter given twice is a 400, not a choice of the first or last value.
  auto repeated = send(net::HttpMethod::del, "/cloud-storage/items/i1?category=skill&category=memory");
  EXPECT_EQ(repeated.status(), 400);
  auto empty = send(net::HttpMethod::post, "/cloud-storage/items/i1/restore", "");
  EXPECT_EQ(empty.status(), 400);
  // Covers all three refusals above at once: the busy delete, the repeated parameter and the
  // restore with an empty body.
  EXPECT_TRUE(storage_requests().empty());
  // After the cycle: the delete goes through with the key retained.
  ASSERT_EQ(send(net::HttpMethod::del, "/cloud-storage/items/i1?category=skill&logicalKey=demo").status(),
            200);
  EXPECT_EQ(storage_targets().back(), "/v1/cloud-storage/items/i1?retainLocal=true");
  EXPECT_EQ(json::parse(read(state_file()))["locallyRetainedKeys"], json::array({"skill\ndemo"}));
  // A restore sends its body unchanged and writes nothing local.
  const std::string after_delete = read(state_file());
  cloud_->queue_storage_answer(200, R"({"data":{"item":{"id":"i1"}}})");
  ASSERT_EQ(send(net::HttpMethod::post, "/cloud-storage/items/i1/restore", "{}").status(), 200);
  EXPECT_EQ(storage_requests().back().body, "{}");
  // The snapshot was taken after the delete, so it contains the retained key "skill\ndemo"; the
  // restore does not take that mark back.
  EXPECT_EQ(read(state_file()), after_delete);
}

class SyncPreferenceRoutes : public CloudRoutes {};

TEST_F(SyncPreferenceRoutes, ReadRows) {
  const fs::path file = user_root() / "cloud-storage" / "preferences.json";
  struct Row {
    const char* what;
    int status;
    std::string body;
    int answer_status;
    // Empty for the rows whose answer is refused. Those must also leave no preferences file, so
    // the field decides which half of the loop body runs.
    std::optional<json> stored_mode;
  };
  const Row rows[] = {
      {"a null answer", 204, "", 502, std::nullopt},
      {"an object without mode", 200, R"({"data":{"selectedTypes":[]}})", 502, std::nullopt},
      {"an object without its selection", 200, R"({"data":{"mode":"ask"}})", 502, std::nullopt},
      {"the data member, extra keys answered", 200,
       R"({"data":{"mode":"ask","selectedTypes":["skill"],"x":1}})", 200, json("ask")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this a file stored by an earlier row could satisfy or spoil the existence check of a
    // later one.
    fs::remove(file);
    cloud_->queue_storage_answer(row.status, row.body);
    auto r = send(net::HttpMethod::get, "/cloud-storage/preferences");
    EXPECT_EQ(r.status(), row.answer_status) << r.text();
    if (!row.stored_mode) {
      // The cloud's own status was a success here, 200 or 204; the 502 comes from the content
      // lacking mode or selectedTypes.
      EXPECT_EQ(json::parse(r.text()).value("error", ""), "云端返回了无法识别的内容，请稍后重试") << r.text();
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    // The page gets the cloud's object with its extra member, while the stored file below leaves
    // "x" out.
    EXPECT_EQ(json::parse(r.text()).at("x"), 1);
    const json stored = json::parse(read(file));
    EXPECT_EQ(stored.at("mode"), *row.stored_mode);
    EXPECT_FALSE(stored.contains("x"));
  }
}

TEST_F(SyncPreferenceRoutes, ChangeClearsTheCursorOnlyWhenACategoryIsAdded) {
  const fs::path state_file = user_root() / "cloud-storage" / "state.json";
  // Stores the selection ["skill"] that the first row is compared with. Without it the starting
  // point for "removed" would be missing.
  ASSERT_EQ(
      send(net::HttpMethod::put, "/cloud-storage/preferences", R"({"mode":"ask","selectedTypes":["skill"]})")
          .status(),
      200);
  struct Row {
    const char* what;
    json body;
    bool cleared;
  };
  // The rows build on each other, as each PUT stores the selection the next is measured against:
  // ["skill"] to [] removes, [] to [] changes only the mode, [] to ["memory"] adds. Reordering
  // them changes the expected results.
  const Row rows[] = {
      {"a category removed", json{{"mode", "ask"}, {"selectedTypes", json::array()}}, false},
      {"only the mode changed", json{{"mode", "automatic"}, {"selectedTypes", json::array()}}, false},
      {"a category added", json{{"mode", "automatic"}, {"selectedTypes", {"memory"}}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rewritten per row so that both cursors are present before the change; otherwise a cursor
    // cleared earlier would hide what this row does.
    write(state_file, R"({"items":{},"changeCursor":"17","ignoredRevision":"20"})");
    auto r = send(net::HttpMethod::put, "/cloud-storage/preferences", row.body.dump());
    ASSERT_EQ(r.status(), 200) << r.text();
    const json state = json::parse(read(state_file));
    // A cursor written as null and one left out of the file both count as cleared, since the
    // fallback is a null value.
    EXPECT_EQ(state.value("changeCursor", json()).is_null(), row.cleared);
    EXPECT_EQ(state.value("ignoredRevision", json()).is_null(), row.cleared);
    EXPECT_EQ(json::parse(read(user_root() / "cloud-storage" / "preferences.json")), row.body);
    // The status reports the new mode straight after the PUT, with no sync request in between.
    EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text()).at("mode"),
              row.body["mode"]);
  }
  EXPECT_EQ(send(net::HttpMethod::put, "/cloud-storage/preferences", "").status(), 400);
}

class SyncRequestRoutes : public CloudRoutes {};

TEST_F(SyncRequestRoutes, BodyWithoutForceApplyIsRefused) {
  auto r = send(net::HttpMethod::post, "/cloud-storage/sync", R"({"itemIds":[]})");
  // The body is valid JSON and only lacks a required field. That is a 422, unlike the 400 that an
  // empty body gets from the preferences route. The text is searched in two parts, leaving the
  // wording between them open.
  EXPECT_EQ(r.status(), 422);
  EXPECT_NE(r.text().find("Failed to deserialize the JSON body into the target type"), std::string::npos)
      << r.text();
  EXPECT_NE(r.text().find("forceApply"), std::string::npos) << r.text();
  EXPECT_TRUE(storage_requests().empty());
}

TEST_F(SyncRequestRoutes, RequestsQueueOnTheLockAndEachAnswersItsOwnSummary) {
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, so futures declared inside, after the lock, would wait for requests that themselves
  // wait for the lock.
  std::future<net::HttpResponse> first, second;
  {
    auto held = server::cloud_sync::cloud_sync_lock().try_lock();
    ASSERT_TRUE(held);
    first = std::async(std::launch::async, [&] {
      return send(net::HttpMethod::post, "/cloud-storage/sync", R"({"forceApply":true})");
    });
    // An empty itemIds list and an unknown member "x" are both accepted; forceApply is given here
    // too, as false.
    second = std::async(std::launch::async, [&] {
      return send(net::HttpMethod::post, "/cloud-storage/sync", R"({"forceApply":false,"itemIds":[],"x":1})");
    });
    // Neither has reached the cloud while the lock is held.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Holds whether the two tasks already wait on the lock or have not sent yet, so the check does
    // not hang on thread timing.
    EXPECT_TRUE(storage_requests().empty());
  }
  // The order of the get calls is only the order of collecting. Which request took the lock first
  // is left open, and neither summary is expected to depend on it.
  for (auto* pending : {&first, &second}) {
    auto r = pending->get();
    ASSERT_EQ(r.status(), 200) << r.text();
    EXPECT_TRUE(json::parse(r.text()).contains("mode"));
  }
  // Both get calls have returned by now, so no sync is still running that could change the
  // published status during this read.
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text()).at("mode"), "manual");
}

TEST_F(SyncRequestRoutes, BlankStatusWithoutSignIn) {
  ASSERT_EQ(send(net::HttpMethod::del, "/account/session").status(), 200);
  const std::size_t before = storage_requests().size();
  auto r = send(net::HttpMethod::get, "/cloud-storage/status");
  ASSERT_EQ(r.status(), 200);
  // Compared as text, which pins the explicit nulls and the key order besides the values. Signed
  // out, the status still answers 200, while the devices route below refuses.
  EXPECT_EQ(r.text(),
            R"({"consecutiveFailures":0,"lastError":null,"mode":null,"result":null,"updatedAt":null})");
  EXPECT_EQ(send(net::HttpMethod::get, "/cloud-storage/devices").text(), R"({"error":"未登录"})");
  EXPECT_EQ(storage_requests().size(), before);
}

class SyncLocalStateRoute : public CloudRoutes {};

// With no state file the route answers empty collections and null cursors in place of an error.
// The text comparison also fixes the order in which the six kinds are offered.
TEST_F(SyncLocalStateRoute, NoStateFile) {
  auto r = send(net::HttpMethod::get, "/cloud-storage/local-state");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(
      r.text(),
      R"({"appliedDeletedItemIds":[],"changeCursor":null,"ignoredRevision":null,"itemKinds":[)"
      R"({"category":"employee","label":"数字员工"},{"category":"schedule","label":"定时任务"},)"
      R"({"category":"skill","label":"技能"},{"category":"memory","label":"记忆"},)"
      R"({"category":"conversation","label":"对话"},{"category":"artifact","label":"文件"}],)"
      R"("syncedItemCategories":{},"syncedItemRevisions":{},"syncedItemSignatures":{},"unlinkedMemoryProjectIds":[]})");
  EXPECT_TRUE(storage_requests().empty());
}

// A kind the page has never heard of is offered by the route the page reads, in its label's place, and
// chosen through the preferences like any other.
class SyncItemKindList : public CloudRoutes {};

// The static is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid for however long a registration uses it.
const server::cloud_sync::SyncItemKind& notebook_kind() {
  static const server::cloud_sync::SyncItemKind kind = [] {
    server::cloud_sync::SyncItemKind k;
    k.category = "notebook";
    k.label = "笔记本";
    // With this value the kind lands between schedule and skill in the list expected below, not at
    // its end.
    k.label_position = 1;
    return k;
  }();
  return kind;
}

// The extra kind exists only while the scoped object in the inner block lives. Everything that
// needs it must stay inside those braces, and the read after them shows that the list is back to
// normal for later tests.
TEST_F(SyncItemKindList, AnAddedKindIsOfferedByTheLocalStateRouteAndChosenThroughThePreferences) {
  {
    const server::cloud_sync::testing::ScopedSyncItemKind added(notebook_kind());
    auto r = send(net::HttpMethod::get, "/cloud-storage/local-state");
    ASSERT_EQ(r.status(), 200) << r.text();
    // Category and label are joined into one string per kind, so a single comparison checks the
    // order, the pairing and the absence of further entries.
    std::vector<std::string> offered;
    const json answer = json::parse(r.text());
    for (const json& kind : answer["itemKinds"])
      offered.push_back(kind["category"].get<std::string>() + " " + kind["label"].get<std::string>());
    EXPECT_EQ(offered,
              (std::vector<std::string>{"employee 数字员工", "schedule 定时任务", "notebook 笔记本", "skill 技能",
                                        "memory 记忆", "conversation 对话", "artifact 文件"}));

    auto saved = send(net::HttpMethod::put, "/cloud-storage/preferences",
                      R"({"mode":"manual","selectedTypes":["notebook"]})");
    ASSERT_EQ(saved.status(), 200) << saved.text();
    // Braces around one string literal make a JSON array with one element here, not a string,
    // which is the shape the stored selection has.
    EXPECT_EQ(json::parse(read(user_root() / "cloud-storage" / "preferences.json"))["selectedTypes"],
              (json{"notebook"}));
  }
  const json after = json::parse(send(net::HttpMethod::get, "/cloud-storage/local-state").text());
  // Needed before the loop: a null value has nothing to iterate over, and the loop would then pass
  // without checking a single kind.
  ASSERT_TRUE(after["itemKinds"].is_array());
  for (const json& kind : after["itemKinds"]) EXPECT_NE(kind["category"], "notebook");
}

TEST_F(SyncLocalStateRoute, SignaturesAndParkedProjects) {
  // Item keys are split at their first line feed. "memory\nproject/a\nb" gives the category memory
  // and the logical key "project/a\nb", which keeps its own line feed. "nolinefeed" cannot be
  // split, so i3 shows up among the revisions but not among the categories.
  write(user_root() / "cloud-storage" / "state.json",
        json{{"items",
              {{"skill\nweather", {{"itemId", "i1"}, {"revision", "17"}, {"contentSha256", "h"}}},
               {"memory\nproject/a\nb",
                {{"itemId", "i2"},
                 {"revision", "3"},
                 {"contentSha256", "h"},
                 {"hasConflict", true},
                 {"copyKind", "conflict"},
                 {"relationshipFingerprint", "fp"}}},
               {"nolinefeed", {{"itemId", "i3"}, {"revision", "9"}, {"contentSha256", "h"}}}}},
             {"changeCursor", "40"},
             {"appliedDeletedItemIds", {"d2", "d1"}}}
            .dump());
  // Of the folders made here only b1 and a-2 may be listed. Each of the others breaks one
  // condition, so a folder that wrongly appears in the answer points at the condition that failed.
  const fs::path parked = user_root() / "project_memories" / ".cloud-unlinked";
  const std::string entry = "---\nid: x\nname: N\n---\n";
  write(parked / "b1" / "entries" / "a.md", entry);
  write(parked / "a-2" / "entries" / "a.md", entry);
  // The extension is matched with its case: ".MD" does not count as a memory entry.
  write(parked / "upper" / "entries" / "a.MD", entry);
  // The front matter has an id but no name, and such an entry does not make the project count.
  write(parked / "noname" / "entries" / "a.md", "---\nid: x\n---\n");
  // The entry is valid; it is the dot in the folder's name that rules this project out.
  write(parked / "bad.name" / "entries" / "a.md", entry);
  write(parked / "bound" / "entries" / "a.md", entry);
  // A directory whose name ends in .md is no entry, so this project counts as empty.
  fs::create_directories(parked / "sub" / "entries" / "dir.md");
  // Points at the valid project b1, yet is not listed: a linked project folder is not followed.
  // The filelink case below does the same for an entry that is a link to a regular file.
  fs::create_directory_symlink(parked / "b1", parked / "linked");
  write(parked / "filelink" / "entries" / "real.txt", entry);
  fs::create_symlink(parked / "filelink" / "entries" / "real.txt", parked / "filelink" / "entries" / "l.md");
  server::projects::CloudProjectBindings bindings;
  // The folder "bound" is otherwise valid; this stored binding alone keeps it out of the unlinked
  // list.
  bindings.projects["bound"] = {"B", data_home(), "2026-01-01T00:00:00+00:00"};
  ASSERT_TRUE(server::projects::save_project_bindings(user_root(), bindings));

  auto r = send(net::HttpMethod::get, "/cloud-storage/local-state");
  ASSERT_EQ(r.status(), 200) << r.text();
  const json answer = json::parse(r.text());
  // The signature is a JSON array kept as text: revision, conflict flag, copy kind, category,
  // logical key, relationship fingerprint. Members missing from the item become false, an empty
  // string and null, as i1 shows; i2 has them all filled.
  EXPECT_EQ(answer["syncedItemSignatures"]["i1"], R"(["17",false,"","skill","weather",null])");
  EXPECT_EQ(answer["syncedItemSignatures"]["i2"], R"(["3",true,"conflict","memory","project/a\nb","fp"])");
  EXPECT_EQ(answer["syncedItemCategories"], (json{{"i1", "skill"}, {"i2", "memory"}}));
  EXPECT_EQ(answer["syncedItemRevisions"], (json{{"i1", "17"}, {"i2", "3"}, {"i3", "9"}}));
  EXPECT_EQ(answer["changeCursor"], "40");
  // Keeps the order of the state file, d2 before d1. The project ids in the next check come sorted
  // instead, although b1 was created before a-2.
  EXPECT_EQ(answer["appliedDeletedItemIds"], (json{"d2", "d1"}));
  EXPECT_EQ(answer["unlinkedMemoryProjectIds"], (json{"a-2", "b1"}));
}

class MemoryProjectBindRoute : public CloudRoutes {
 protected:
  fs::path parked(const std::string& id) const {
    return user_root() / "project_memories" / ".cloud-unlinked" / id;
  }
  // The id goes into the target as it is, so callers must pass one that needs no URL encoding; the
  // path is escaped by the JSON dump.
  net::HttpResponse bind(const std::string& id, const fs::path& path) {
    return send(net::HttpMethod::post, "/cloud-storage/memory-projects/" + id + "/bind",
                json{{"path", path.string()}}.dump());
  }
};

TEST_F(MemoryProjectBindRoute, RefusalRows) {
  const fs::path folder = data_home() / "work";
  fs::create_directories(folder);
  write(data_home() / "file.txt", "x");
  struct Row {
    std::string id;
    fs::path path;
    std::string error;
  };
  // The rows also show the order of the checks. An id of 129 characters is invalid, while one of
  // 128 passes and fails only because no such project is parked. p1 is not parked either, but the
  // complaint is about its path, so the path is checked before the project is looked up.
  const Row rows[] = {
      {"default", folder, "云端记忆项目标识无效"},
      {std::string(129, 'a'), folder, "云端记忆项目标识无效"},
      {"a.b", folder, "云端记忆项目标识无效"},
      {"p1", data_home() / "file.txt", "路径不是目录"},
      {std::string(128, 'a'), folder, "未找到待关联的云端记忆项目"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id + " " + row.path.string());
    auto r = bind(row.id, row.path);
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(json::parse(r.text()).at("error"), row.error);
  }
  // rfind with position 0 is a prefix test. What follows the prefix is left open, since it is the
  // detail of why the path could not be resolved.
  auto missing = bind("p1", data_home() / "nowhere");
  EXPECT_EQ(json::parse(missing.text()).at("error").get<std::string>().rfind("无法解析目录: ", 0), 0u);
  // A bad path is refused at once, also while a cycle holds the lock.
  auto held = server::cloud_sync::cloud_sync_lock().try_lock();
  // The lock stays held to the end of the test, so the bind below must answer without taking it;
  // waiting for it would hang the test.
  ASSERT_TRUE(held);
  EXPECT_EQ(json::parse(bind("p1", data_home() / "file.txt").text()).at("error"), "路径不是目录");
}

TEST_F(MemoryProjectBindRoute, ParkedProjectBinds) {
  const fs::path folder = data_home() / "work";
  fs::create_directories(folder);
  write(parked("p1") / "entries" / "a.md", "---\nid: a1\nname: A\n---\nbody\n");
  // An empty subfolder among the entries neither stops the bind nor adds to the count, which stays
  // at 1.
  fs::create_directories(parked("p1") / "entries" / "sub");
  // Blanks around both the id and the path are trimmed: the encoded " p1 " binds p1, and the
  // padded path resolves to the folder. This call bypasses the bind helper to control the raw
  // spelling.
  auto r = send(net::HttpMethod::post, "/cloud-storage/memory-projects/%20p1%20/bind",
                json{{"path", "  " + folder.string() + " "}}.dump());
  ASSERT_EQ(r.status(), 200) << r.text();
  // The display name is the last component of the bound folder, "work"; it does not come from the
  // parked project.
  EXPECT_EQ(r.text(), R"({"displayName":"work","mergedMemoryCount":1,"projectId":"p1"})");
  auto bindings = server::projects::load_project_bindings(user_root());
  ASSERT_TRUE(bindings);
  ASSERT_TRUE(bindings->projects.contains("p1"));
  // The stored root is the resolved path, so the expectation has to be resolved as well or it
  // would differ where the data folder lies behind a link.
  EXPECT_EQ(bindings->projects.at("p1").root_path, fs::canonical(folder));
  EXPECT_TRUE(bindings->projects.at("p1").linked_at.ends_with("+00:00"));
  EXPECT_FALSE(fs::exists(parked("p1")));
  EXPECT_TRUE(storage_requests().empty());
  // Binding uses up the parked folder, so repeating the same call finds nothing to bind and fails.
  EXPECT_EQ(json::parse(bind("p1", folder).text()).at("error"), "未找到待关联的云端记忆项目");
}

}  // namespace
}  // namespace tarvo::web_api::test
