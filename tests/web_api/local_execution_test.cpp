/*
 * Calls post_cloud_storage_execution_local directly, with no server in between, on a
 * CurrentUserStorage built over the fixture's home folder. A request names a resource type and a
 * record id; the answer comes back as status, headers and JSON body, and its effect is read from
 * marker files under the user's root. The tests follow one request through its stages: origin,
 * sign-in, type and id, conflict, then the commit that turns a managed marker into a local one.
 * Except where a test is about being signed out, sign_in() has to come before post(), or the
 * request is refused.
 */
#include "web_api/local_execution.h"

#include <functional>

#include <gtest/gtest.h>

#include "server/cloud_sync/cloud_sync_paths.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using web_api::Headers;

// The one origin the policy lets in; kAllowed sends exactly this text, so the two must be changed
// together.
const web_api::OriginPolicy kOrigins{{"http://127.0.0.1:5173"}};
const Headers kAllowed{{"Origin", "http://127.0.0.1:5173"}, {"X-Tarvo-Api-Request-Id", "req-1"}};

class LocalExecution : public tarvo::testing::FreshHomeTest {
 protected:
  // The base SetUp runs first because the storage is built from tarvo_home().
  void SetUp() override {
    FreshHomeTest::SetUp();
    storage_ = std::make_shared<CurrentUserStorage>(tarvo_home());
  }
  // The defaults match the UserKey in root(). The ASSERT ends only this helper when it fails; the
  // calling test goes on.
  void sign_in(std::int64_t tenant = 1, std::int64_t user = 2) {
    ASSERT_TRUE(storage_->activate(tenant, user));
  }
  // Fixed to tenant 1, user 2, whichever account is active, so a test can still look into this
  // folder after a switch or a logout.
  fs::path root() const { return user_root_dir(tarvo_home(), UserKey{1, 2}); }
  web_api::ApiResponse post(const std::string& type, const std::string& id,
                            const Headers& headers = kAllowed) {
    return web_api::post_cloud_storage_execution_local(headers, kOrigins, *storage_, {type, id});
  }
  static std::string error_of(const web_api::ApiResponse& r) {
    return nlohmann::json::parse(r.body).value("error", std::string("<none>"));
  }
  // Looks at the folder above the per-type ones, so one check covers both types, and a folder
  // created without a marker in it counts as written too.
  bool any_marker_written() const {
    std::error_code ec;
    return fs::exists(root() / "cloud-storage" / "local-execution", ec);
  }
  std::shared_ptr<CurrentUserStorage> storage_;
};

TEST_F(LocalExecution, ConvertsAndReplacesTheManagedMarker) {
  sign_in();
  for (std::string type : {"employee", "schedule"}) {
    SCOPED_TRACE(type);
    const fs::path managed = server::cloud_sync::managed_execution_marker_path(root(), type, "rec-1");
    write_text_file(managed, "");
    auto r = post(type, "rec-1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"converted", true}}));
    const fs::path local = server::cloud_sync::local_execution_marker_path(root(), type, "rec-1");
    // The marker's file name is a digest of the id, so the plain id has to be kept as its content.
    EXPECT_EQ(read_text_file(local), "rec-1");
    EXPECT_FALSE(fs::exists(managed));
    // Again, without a managed marker: still fine.
    EXPECT_EQ(post(type, "rec-1").status, 200);
  }
  auto answer = post("employee", "rec-1");
  bool echoed = false;
  // Sent as X-Tarvo-Api-Request-Id, expected back in lower case; the comparison here is exact.
  for (const auto& [k, v] : answer.headers)
    echoed = echoed || (k == "x-tarvo-api-request-id" && v == "req-1");
  EXPECT_TRUE(echoed);
}

TEST_F(LocalExecution, RefusalsWriteNothing) {
  sign_in();
  // An empty file stands at the conflict path, so the refusal must follow from that path existing,
  // not from anything inside it.
  write_text_file(server::cloud_sync::execution_conflicts_dir(root(), "employee", "conflicted"), "");
  write_text_file(server::cloud_sync::managed_execution_marker_path(root(), "employee", "conflicted"), "");
  struct Case {
    std::string type, id, error;
  };
  // The type must match exactly, capitals included. 129 characters is one past the longest id
  // accepted, which the 128-character post at the end shows.
  const Case cases[] = {
      {"Employee", "x", "不支持的本地执行资源类型"},
      {"agenda", "x", "不支持的本地执行资源类型"},
      {"employee", std::string(129, 'a'), "云端记录 ID 不安全"},
      {"employee", "", "云端记录 ID 不安全"},
      {"employee", "..", "云端记录 ID 不安全"},
      {"employee", "a/b", "云端记录 ID 不安全"},
      {"schedule", "a\\b", "云端记录 ID 不安全"},
      {"employee", "conflicted", "冲突副本必须先解决冲突，不能直接转为本地执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto r = post(c.type, c.id);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_FALSE(any_marker_written());
  EXPECT_TRUE(fs::exists(server::cloud_sync::managed_execution_marker_path(root(), "employee", "conflicted")));
  EXPECT_EQ(post("employee", std::string(128, 'a')).status, 200);
}

TEST_F(LocalExecution, OriginAndSignInAreCheckedFirst) {
  // Origin, type and id are all wrong here; the 403 shows that the origin is judged before the
  // other two.
  auto forbidden = post("Employee", "..", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(error_of(forbidden), "origin forbidden");
  auto nobody = post("employee", "x");
  EXPECT_EQ(nobody.status, 422);
  EXPECT_EQ(error_of(nobody), "未登录");
  sign_in();
  EXPECT_EQ(post("employee", "x", {}).status, 200);  // no Origin: not a browser
}

TEST_F(LocalExecution, FailedMarkerWriteIsReported) {
  sign_in();
  // A file where the marker's folder belongs.
  write_text_file(root() / "cloud-storage" / "local-execution", "");
  auto r = post("employee", "x");
  EXPECT_EQ(r.status, 422);
  // Only the presence of an error text is checked, not its wording.
  EXPECT_NE(error_of(r), "<none>");
}

TEST_F(LocalExecution, AccountSwitchBeforeTheCommitWritesIntoNoAccount) {
  const fs::path other = user_root_dir(tarvo_home(), UserKey{3, 4});
  struct Case {
    const char* name;
    std::function<void(CurrentUserStorage&)> switch_account;
  };
  // The second case ends with the same tenant and user as before, so comparing account ids at the
  // commit would miss it; a new sign-in must count as a switch as well.
  const Case cases[] = {
      {"login as another account", [](CurrentUserStorage& s) { ASSERT_TRUE(s.activate(3, 4)); }},
      {"same account signed in again", [](CurrentUserStorage& s) { ASSERT_TRUE(s.activate(1, 2)); }},
      {"logout", [](CurrentUserStorage& s) { s.deactivate(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left another account active, or none, so each round signs in afresh.
    sign_in();
    const fs::path managed = server::cloud_sync::managed_execution_marker_path(root(), "employee", "rec-1");
    write_text_file(managed, "");
    // The switch happens inside the post() below, after the request was accepted for the old
    // account. The lambda holds c and this by reference, which is fine because it runs before the
    // round ends.
    web_api::testing::run_before_next_commit_lock([&] { c.switch_account(*storage_); });
    auto r = post("employee", "rec-1");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(error_of(r), "账号已切换，已取消旧账号的云端本地提交");
    EXPECT_FALSE(any_marker_written());
    EXPECT_FALSE(fs::exists(other / "cloud-storage"));
    EXPECT_TRUE(fs::exists(managed));
  }
  // The hook runs once: the next request for the account now active goes through.
  sign_in();
  EXPECT_EQ(post("employee", "rec-1").status, 200);
}

TEST_F(LocalExecution, RecordIdRules) {
  EXPECT_TRUE(server::cloud_sync::validate_cloud_record_id("emp_01HX"));
  // Three dots are an ordinary file name; only "." and ".." mean a folder.
  EXPECT_TRUE(server::cloud_sync::validate_cloud_record_id("..."));
  EXPECT_EQ(server::cloud_sync::validate_cloud_record_id(".").error().message(), "云端记录 ID 不安全");
  // The name is the SHA-256 of the id in hex, here of "abc", plus a suffix. Markers already on
  // disk are found by this name, so changing the scheme would orphan them.
  EXPECT_EQ(server::cloud_sync::local_execution_marker_path("/u", "employee", "abc"),
            fs::path("/u/cloud-storage/local-execution/employee/"
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.local"));
  EXPECT_EQ(server::cloud_sync::execution_conflicts_dir("/u", "schedule", "abc").filename().string(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.disabled");
  EXPECT_EQ(server::cloud_sync::managed_execution_marker_path("/u", "schedule", "abc").parent_path(),
            fs::path("/u/cloud-storage/managed-execution/schedule"));
}

}  // namespace
}  // namespace tarvo::storage
