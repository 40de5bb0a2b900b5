/*
 * Checks the start of the web API over a data home prepared on disk: the clean-up of leftovers,
 * the restoring of a stored login and the steps that stop a start. Most tests run the whole
 * console program, question it over HTTP, and judge the files once it was interrupted. The last
 * one calls the bootstrap in this process, so that it can read the error and the slots of the
 * state. Files have to be written and aged before the program starts, because the walks pass over
 * what is newer than the start.
 */
#include "web_api/web_api_bootstrap.h"

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/runs/run_slots.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The console program over a prepared data home.
class ApiBootstrapSteps : public ::testing::Test {
 protected:
  // The index names this one file, by a path relative to the data home. An upload that no index
  // names is an orphan to the upload walk.
  void file_index(const std::string& conversation, const std::string& stored_path) {
    nlohmann::json entry = {{"id", "f1"},
                            {"source", "upload"},
                            {"fileName", fs::path(stored_path).filename().string()},
                            {"storedPath", stored_path},
                            {"fileType", "image/png"},
                            {"fileSize", 3},
                            {"uploadedAt", "2026-01-01T00:00:00+00:00"},
                            {"createdAt", "2026-01-01T00:00:00+00:00"}};
    testing::write_text_file(data_ / "conversations" / conversation / "file_index.json",
                             nlohmann::json{{"files", nlohmann::json::array({entry})}}.dump());
  }
  // The time is set after the text, since writing the file would make it new again.
  void aged(const fs::path& file, std::chrono::hours age, const std::string& text = "png") {
    testing::write_text_file(file, text);
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }
  testing::TempDir temp_;
  // Built from temp_, so both paths have to stay declared after it: members are initialized in the
  // order of declaration.
  const fs::path home_ = temp_.path() / "home";
  const fs::path data_ = temp_.path() / "data";
};

TEST_F(ApiBootstrapSteps, StartRepairsWhatTheLastProcessLeft) {
  // What the previous process left is older than this one: the walks skip what was written since the start.
  aged(data_ / "conversations" / "c1" / "run.lock", 1h, "other:1");
  // An empty lock is cleared like one that names another owner. Together they make the 2 tasks the
  // log line at the end reports.
  aged(data_ / "conversations" / "c2" / "run.lock", 1h, "");
  // Eight days is past the clipboard folder's age limit and six days is within it, so old.png goes
  // and new.png stays.
  aged(data_ / "tmp" / "clipboard" / "old.png", 8 * 24h);
  aged(data_ / "tmp" / "clipboard" / "new.png", 6 * 24h);
  file_index("c1", "uploads/a/kept.png");
  aged(data_ / "uploads" / "a" / "kept.png", 1h);
  aged(data_ / "uploads" / "a" / "orphan.png", 1h);
  // Written by the new process after its start (as an upload would be): not in an index yet, and kept.
  const fs::path fresh = data_ / "uploads" / "a" / "fresh.png";

  test::WebApiProgram program(home_, data_, std::nullopt);
  testing::write_text_file(fresh, "png");
  auto boot = program.get("/api/v1/bootstrap");
  EXPECT_EQ(boot.status(), 200);
  EXPECT_EQ(
      boot.body,
      R"({"apiVersion":"v1","eventVersion":"v1","appVersion":"1.0.6","auth":{"loggedIn":false,"user":null,"tenant":null,"models":[]},"defaultWorkspace":null,"capabilities":{"browserNativeAdapter":false,"backgroundJobs":true,"cloudConfigured":false}})");
  // Written while the program runs: the next answer must show it, so the workspace is read per
  // request. The display name is the last part of the path, "proj" for "/srv/proj".
  testing::write_text_file(data_ / "config.json", R"({"workspacePath":"/srv/proj"})");
  EXPECT_EQ(nlohmann::json::parse(program.get("/api/v1/bootstrap").body)["defaultWorkspace"],
            (nlohmann::json{{"id", "configured"}, {"displayName", "proj"}}));
  // The walks run after the server is ready; the run locks go last.
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return !fs::exists(data_ / "conversations" / "c1" / "run.lock") &&
           !fs::exists(data_ / "conversations" / "c2" / "run.lock");
  }));
  // The run locks are cleared last, so with both gone the clipboard and upload walks are over and
  // the files can be judged.
  auto ended = program.interrupt();
  ASSERT_TRUE(ended);

  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(data_ / "conversations" / "c1" / "run.lock"));
  EXPECT_FALSE(fs::exists(data_ / "conversations" / "c2" / "run.lock"));
  EXPECT_FALSE(fs::exists(data_ / "tmp" / "clipboard" / "old.png"));
  EXPECT_TRUE(fs::exists(data_ / "tmp" / "clipboard" / "new.png"));
  EXPECT_TRUE(fs::exists(data_ / "uploads" / "a" / "kept.png"));
  EXPECT_FALSE(fs::exists(data_ / "uploads" / "a" / "orphan.png"));
  EXPECT_NE(program.log_text().find("[web-api] cleaned 2 orphaned agent tasks from the previous run"),
            std::string::npos);
}

TEST_F(ApiBootstrapSteps, DamagedFileIndexKeepsEveryUpload) {
  file_index("c1", "uploads/a/kept.png");
  // Not valid JSON, so what c2 refers to is unknown. orphan.png might be one of its files, so the
  // walk has to remove nothing at all, not just spare c2.
  testing::write_text_file(data_ / "conversations" / "c2" / "file_index.json", "[{");
  aged(data_ / "uploads" / "a" / "kept.png", 1h);
  aged(data_ / "uploads" / "a" / "orphan.png", 1h);
  // Its removal tells that the upload walk, which runs before it, is over.
  aged(data_ / "conversations" / "c3" / "run.lock", 1h, "other:1");
  test::WebApiProgram program(home_, data_, std::nullopt);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !fs::exists(data_ / "conversations" / "c3" / "run.lock"); }));
  ASSERT_TRUE(program.interrupt());
  EXPECT_TRUE(fs::exists(data_ / "uploads" / "a" / "kept.png"));
  EXPECT_TRUE(fs::exists(data_ / "uploads" / "a" / "orphan.png"));
  EXPECT_NE(program.log_text().find("[upload_gc] failed to read file index for conversation c2: "),
            std::string::npos);
}

TEST_F(ApiBootstrapSteps, RestoredLoginActivatesItsScope) {
  tarvo::test::CloudFixture cloud;
  {
    // The key comes from the data home's own crypto folder, where the program finds it again to
    // read the login saved here. The block lets go of the store and the manager before a program
    // opens the same folders.
    auto key = storage::load_master_key(data_ / "crypto");
    ASSERT_TRUE(key);
    testing::write_text_file(data_ / "data_version", "1");
    auto global =
        std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(data_ / "global"));
    auto manager = auth::AuthManager::create(global, *key, data_, "test", {});
    auth::CloudAuth login;
    const auth::client::UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    login.access_token = "at-1";
    // All three expiry times lie ahead, so the login is still good when the program restores it.
    login.access_expires_at = now + 1h;
    login.refresh_token = "rt-1";
    login.refresh_expires_at = now + 24h;
    login.session_key = "sk-1";
    login.session_key_expires_at = now + 1h;
    login.user = auth::UserInfo{7, "Lin", "lin@acme", "admin"};
    login.tenant.id = 42;
    login.tenant.name = "Acme";
    login.tenant.balance = "12.50";
    ASSERT_TRUE(manager->save_cloud_auth(login));
  }
  // The account service has to know the same three credentials as the stored login, or it would
  // refuse the program's calls.
  cloud.account().accept_access_token("at-1");
  cloud.account().accept_refresh_token("rt-1");
  cloud.account().accept_session_key("sk-1");
  const std::vector<std::pair<std::string, std::string>> env = {{"TARVO_CLOUD_TENANT_URL", cloud.base_url()},
                                                                {"TARVO_CLOUD_OPS_URL", cloud.base_url()}};
  // The folder name is made of the tenant and the user id: 42 and 7 give "t_42__u_7".
  const fs::path scope = data_ / "users" / "t_42__u_7" / "scope.json";
  std::string created_at;
  {
    test::WebApiProgram program(home_, data_, std::nullopt, env);
    auto first = nlohmann::json::parse(program.get("/api/v1/bootstrap").body);
    EXPECT_EQ(first["auth"]["loggedIn"], true);
    (void)program.get("/api/v1/bootstrap");
    // The profile refresh runs beside the answers, so the test waits for it before it ends the
    // program.
    ASSERT_TRUE(cloud.account().wait_for_calls(tarvo::test::AccountEndpoint::Refresh, 1))
        << "no profile refresh";
    ASSERT_TRUE(program.interrupt());
    // Counted after the program has ended, when no further call can come: two bootstrap requests
    // led to one refresh.
    EXPECT_EQ(cloud.account().count(tarvo::test::AccountEndpoint::Refresh), 1u);
    ASSERT_TRUE(fs::exists(scope));
    created_at = nlohmann::json::parse(testing::read_text_file(scope))["createdAt"];
    EXPECT_EQ(
        nlohmann::json::parse(testing::read_text_file(data_ / "global" / "auth" / "active_account.json")),
        (nlohmann::json{{"scopeKey", "t_42__u_7"}, {"tenantId", 42}, {"userId", 7}}));
  }
  {
    test::WebApiProgram program(home_, data_, std::nullopt, env);
    ASSERT_TRUE(program.interrupt());
  }
  // The second start activates a scope that exists already and must keep the creation time the
  // first one wrote.
  EXPECT_EQ(nlohmann::json::parse(testing::read_text_file(scope))["createdAt"], created_at);
}

// The steps whose failure stops the start, each with its error; the start is run in this process.
TEST_F(ApiBootstrapSteps, FatalStepTable) {
  // The preview server of a start serves for the life of the process, also after a later step failed: the
  // runtime these starts run on lives as long (never stopped, so nothing of theirs is left dangling).
  static async::Runtime& runtime = [] () -> async::Runtime& {
    auto* r = new async::Runtime(tarvo::test::checked_runtime_options());
    r->start();
    return *r;
  }();
  // The process's data home is the program's, registered first as a host registers its one: the starts of
  // the table register theirs later, which is dropped, so no later test writes into their removed folders.
  storage::register_data_home_dir(testing::program_test_home().tarvo_home());
  testing::TempDir& temp = temp_;
  struct Row {
    const char* name;
    std::function<void(const fs::path&, WebApiBootstrapOptions&)> prepare;
    // Compared with the whole message. When empty, only the failure itself is checked.
    std::string error_part;
  };
  // A file in the place of a folder stops the first two rows: at the data home itself, then at its
  // "users" entry. 256 is beyond the 255 an IPv4 part can hold, so that address cannot be bound.
  // The last two rows fail on the form of a path: one is relative, the other would climb out of
  // its folder.
  const std::vector<Row> rows = {
      {"data folders", [](const fs::path& d, auto&) { testing::write_text_file(d, "a file"); }, ""},
      {"data home", [](const fs::path& d, auto&) { testing::write_text_file(d / "users", "a file"); }, ""},
      {"preview socket", [](const fs::path&, auto& o) { o.preview_bind_address = "256.0.0.1"; }, ""},
      {"relative cache root",
       [](const fs::path&, auto& o) { o.runtime_cache_root = fs::path("rel") / "cache"; },
       "runtime cache root must be absolute: rel/cache"},
      {"unsafe bundle id", [](const fs::path&, auto& o) { o.runtime_bundle_id = "../x"; },
       "runtime path bundle_id must be a safe path segment: ../x"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WebApiBootstrapOptions options;
    // Each row gets a folder of its own, d1, d2 and so on, so the file one row puts in the way
    // cannot disturb the next.
    options.data_home = temp.path() / ("d" + std::to_string(++n));
    // Runs after data_home is set, as it is given that path, and before the start, which has to
    // meet the fault.
    row.prepare(*options.data_home, options);
    // The binding keeps the receiver alive next to the sender for the length of the start.
    auto [events, first] = make_host_event_broadcast();
    auto state = async::block_on(runtime.executor(), web_api_bootstrap(nullptr, events, options));
    // Stops the test if a start succeeds, because there would be no error to read below.
    ASSERT_FALSE(state);
    if (!row.error_part.empty()) {
      EXPECT_EQ(state.error().message(), row.error_part);
    }
  }
  // The same options without a fault start.
  WebApiBootstrapOptions options;
  options.data_home = temp.path() / "ok";
  auto [events, first] = make_host_event_broadcast();
  auto state = async::block_on(runtime.executor(), web_api_bootstrap(nullptr, events, options));
  ASSERT_TRUE(state) << state.error().full_text();
  // A port other than 0 shows that the preview server was really given one.
  EXPECT_NE(host_services(**state).preview_server->port, 0);
  EXPECT_TRUE(run_slots(**state).pending_queue);
  EXPECT_TRUE(runtime_slots(**state).runtime_status);
  EXPECT_FALSE(core(**state).user_storage->paths());  // no stored login: no active scope
}

}  // namespace
}  // namespace tarvo::web_api
