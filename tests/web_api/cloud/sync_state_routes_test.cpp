// The sync engine's routes against the loopback cloud, signed in: the ignored revision stored under the
// account check (the file's bytes untouched on any refusal), the status it publishes, and the PUT commit of
// the preferences and of a device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/text_io.h"
#include "web_api/cloud/cloud_routes_fixture.h"
#include "web_api/cloud/cloud_storage_ops.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class CloudIgnoredRevision : public CloudRoutes {
 protected:
  fs::path state_path() const { return user_root() / "cloud-storage" / "state.json"; }
  // The fallback text lets a missing file take part in before-and-after comparisons, where its
  // appearance or loss shows up as a difference.
  std::string state_bytes() const { return storage::read_file_bytes(state_path()).value_or("<missing>"); }
  net::HttpResponse put_revision(const std::string& body) {
    return send(net::HttpMethod::put, "/cloud-storage/ignored-revision", body);
  }
};

// The revision is handled as text all the way: "0042" keeps its leading zeros in the answer, in
// the file and when read back. No state file exists beforehand, so the PUT also has to create it.
TEST_F(CloudIgnoredRevision, StoredInTheStateFileWithItsKeysInOrder) {
  auto r = put_revision(R"({"revision":"0042"})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), R"({"ignoredRevision":"0042"})");
  const std::string text = state_bytes();
  EXPECT_EQ(server::cloud_sync::read_sync_state(state_path()).ignored_revision, "0042");
  // Collects the offset of each key in the raw file text, because parsing into a default json
  // object would sort the keys and lose the order under test.
  std::vector<std::size_t> at;
  for (const char* key :
       {"\"items\"", "\"changeCursor\"", "\"ignoredRevision\": \"0042\"", "\"appliedDeletedItemIds\"",
        "\"pendingUploads\"", "\"locallyRetainedKeys\"", "\"pendingCloudDeleteKeys\""})
    at.push_back(text.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // The sort check alone is not enough: npos is the largest offset, so keys missing at the end of
  // the list would still look sorted.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
  EXPECT_TRUE(storage_requests().empty());

  // The published status: idle, in the stored mode (none stored here: "off").
  auto status = json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text());
  EXPECT_EQ(status["mode"], "off");
  // The mode appears both at the top level and inside the result, and the two have to agree.
  EXPECT_EQ(status["result"]["mode"], "off");
  EXPECT_EQ(status["consecutiveFailures"], 0);
  EXPECT_NE(status["updatedAt"], nullptr);
}

TEST_F(CloudIgnoredRevision, InvalidRevisionsLeaveTheFileUnchanged) {
  ASSERT_EQ(put_revision(R"({"revision":"7"})").status(), 200);
  const std::string before = state_bytes();
  // One digit over the limit: 65 are refused here, and the 64 nines at the end of the test are
  // accepted.
  const std::string too_long(65, '1');
  // Only a JSON string of one to 64 ASCII digits counts. The list tries a letter, an empty string,
  // a number, a missing member, an array, a sign, a full-width digit and the overlong value; all
  // get the same 422 and text.
  for (const std::string& body :
       {std::string(R"({"revision":"12a"})"), std::string(R"({"revision":""})"),
        std::string(R"({"revision":42})"), std::string("{}"), std::string("[\"1\"]"),
        std::string(R"({"revision":"+1"})"), std::string(R"({"revision":"１"})"),
        R"({"revision":")" + too_long + "\"}"}) {
    SCOPED_TRACE(body);
    auto r = put_revision(body);
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.text(), R"({"error":"云端变更游标无效"})");
    // Checked after each body, so the file still holds revision "7" byte for byte and a partial
    // write would be pinned to the body that caused it.
    EXPECT_EQ(state_bytes(), before);
  }
  const std::string longest(64, '9');
  EXPECT_EQ(put_revision(R"({"revision":")" + longest + "\"}").status(), 200);
  EXPECT_EQ(server::cloud_sync::read_sync_state(state_path()).ignored_revision, longest);
}

TEST_F(CloudIgnoredRevision, KeepsTheRestOfTheStateAndAStateThatCannotBeReadIsNotReplaced) {
  server::cloud_sync::SyncState state;
  state.change_cursor = "5";
  // Gives the file content unrelated to the ignored revision, so a PUT that rebuilt the state from
  // scratch would be noticed.
  state.pending_cloud_delete_keys["memory\nm"] = "csitem_x";
  ASSERT_TRUE(server::cloud_sync::write_sync_state(state_path(), state));
  ASSERT_EQ(put_revision(R"({"revision":"9"})").status(), 200);
  state.ignored_revision = "9";
  // Compares the whole state: the change cursor "5" and the pending delete must survive, with the
  // ignored revision as the only difference.
  EXPECT_EQ(server::cloud_sync::read_sync_state(state_path()), state);

  fs::remove(state_path());
  fs::create_directories(state_path());  // exists, cannot be read as a file
  auto r = put_revision(R"({"revision":"10"})");
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(json::parse(r.text())["error"], "读取云同步状态失败");
  // An unreadable state is not treated as an empty one; otherwise the write would replace whatever
  // is there and drop its cursors and marks.
  EXPECT_TRUE(fs::is_directory(state_path()));
}

TEST_F(CloudIgnoredRevision, StatusOfAnotherGenerationIsBlank) {
  ASSERT_EQ(put_revision(R"({"revision":"1"})").status(), 200);
  // The PUT above has published a status under the old activation. Reactivating the storage starts
  // another one, and the earlier status must not show through: every field is back to zero or
  // null.
  user_storage_->deactivate();
  ASSERT_TRUE(user_storage_->activate(42, 7));
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text()),
            (json{{"consecutiveFailures", 0},
                  {"lastError", nullptr},
                  {"mode", nullptr},
                  {"result", nullptr},
                  {"updatedAt", nullptr}}));
}

class CloudIgnoredRevisionSignedOut : public CloudIgnoredRevision {
 protected:
  // Overrides the fixture's hook, so the tests of this class begin without a session and need no
  // sign-out request first.
  bool signed_in_at_start() const override { return false; }
};

TEST_F(CloudIgnoredRevisionSignedOut, RefusedAsNotSignedInAndNothingWritten) {
  auto r = put_revision(R"({"revision":"0042"})");
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"未登录"})");
  // Looks at the parent of the user folders, so it shows that the refusal comes before a user
  // directory is even created.
  EXPECT_FALSE(fs::exists(data_home() / "users"));
}

class CloudPreferenceCommit : public CloudIgnoredRevision {
 protected:
  // Calls the operation directly, not through HTTP, and blocks the test thread until it finishes
  // on the server's executor. The tests can then inspect the ApiResult with its message and
  // status.
  ApiResult<json> put(std::string path, json body) {
    return async::block_on(server_->runtime().executor(),
                           cloud_storage_put_and_commit(api_, std::move(path), std::move(body)));
  }
};

TEST_F(CloudPreferenceCommit, AddedCategoryClearsTheCursorsAndTheModeIsPublished) {
  // Both cursors are set so that their clearing can be seen, and the pending delete is there to
  // prove that nothing else is cleared with them.
  server::cloud_sync::SyncState state;
  state.change_cursor = "5";
  state.ignored_revision = "6";
  state.pending_cloud_delete_keys["memory\nm"] = "csitem_x";
  ASSERT_TRUE(server::cloud_sync::write_sync_state(state_path(), state));
  ASSERT_TRUE(server::cloud_sync::save_cloud_sync_preferences(
      user_root(), json{{"mode", "on"}, {"selectedTypes", {"skill", "memory"}}}));

  // Only removing a category keeps the cursors.
  auto removed = put("preferences", json{{"mode", "ask"}, {"selectedTypes", {"skill"}}});
  ASSERT_TRUE(removed) << removed.error().message;
  // The selection went from skill and memory to skill alone, so the cursor "5" is still valid and
  // stays.
  EXPECT_EQ(server::cloud_sync::read_sync_state(state_path()).change_cursor, "5");
  EXPECT_EQ(server::cloud_sync::parse_sync_preferences(user_root())->selected_types,
            std::vector<std::string>{"skill"});
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text())["mode"], "ask");

  // Measured against the selection just stored, ["skill"], employee is new. That one addition is
  // enough to clear the cursors.
  auto added = put("preferences", json{{"mode", "on"}, {"selectedTypes", {"skill", "employee"}}});
  ASSERT_TRUE(added) << added.error().message;
  // Turns the original state into the expected one by dropping just the two cursors; the
  // comparison then also covers the pending delete.
  state.change_cursor.reset();
  state.ignored_revision.reset();
  EXPECT_EQ(server::cloud_sync::read_sync_state(state_path()), state);
  EXPECT_EQ(storage_requests().back().method, "PUT");
  EXPECT_EQ(storage_requests().back().target, "/v1/cloud-storage/preferences");

  // An answer that is no preferences: sent, then refused as an answer that cannot be read.
  cloud_->queue_storage_answer(200, R"({"data":{"mode":3}})");
  auto invalid = put("preferences", json{{"mode", "off"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "云端返回了无法识别的内容，请稍后重试");
  EXPECT_EQ(invalid.error().status, 502);
  // Still the mode of the last accepted PUT: the "off" that was sent is not stored when the answer
  // is refused.
  EXPECT_EQ(server::cloud_sync::parse_sync_preferences(user_root())->mode, "on");
}

TEST_F(CloudPreferenceCommit, NullAnswerCommitsTheBodyAndDevicesCommitNothing) {
  // An empty answer carries no preferences to store, so the body that was sent is stored in their
  // place. It has no selectedTypes, which reads back as an empty selection.
  cloud_->queue_storage_answer(204, "");
  auto committed = put("preferences", json{{"mode", "ask"}});
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(*committed, nullptr);
  EXPECT_EQ(server::cloud_sync::parse_sync_preferences(user_root()),
            (server::cloud_sync::Preferences{"ask", {}}));
  // No stored preferences before and a selection: counts as added.
  fs::remove(server::cloud_sync::sync_preferences_file(user_root()));
  server::cloud_sync::SyncState state;
  state.change_cursor = "3";
  ASSERT_TRUE(server::cloud_sync::write_sync_state(state_path(), state));
  ASSERT_TRUE(put("preferences", json{{"mode", "on"}, {"selectedTypes", {"memory"}}}));
  // With the preferences file gone there is no old selection, so memory counts as new and the
  // cursor "3" is cleared.
  EXPECT_FALSE(server::cloud_sync::read_sync_state(state_path()).change_cursor);

  // Taken after the preference changes, so the final comparison covers the device PUT alone: it
  // reaches the cloud but leaves the sync state byte for byte as it was.
  const std::string before = state_bytes();
  auto device = send(net::HttpMethod::put, "/cloud-storage/devices/d1", R"({"name":"书房"})");
  EXPECT_EQ(device.status(), 200) << device.text();
  EXPECT_EQ(storage_requests().back().target, "/v1/cloud-storage/devices/d1");
  EXPECT_EQ(json::parse(storage_requests().back().body), (json{{"name", "书房"}}));
  EXPECT_EQ(state_bytes(), before);
}

}  // namespace
}  // namespace tarvo::web_api::test
