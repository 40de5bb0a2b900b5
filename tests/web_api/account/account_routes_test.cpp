// The account routes on a real loopback server over a real AuthManager, talking to the loopback account
// service. The services the routes bring up and take down are the least forms, wrapped so a test sees their
// order and can make one of them fail.
#include "web_api/account/account_routes.h"

#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "auth/client/account_records.h"
#include "common/async/run_blocking.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "web_api/account/account_error.h"
#include "web_api/account/account_route_table.h"
#include "web_api/api_core.h"
#include "web_api/http/v1_router.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarvo::test::AccountEndpoint;
using tarvo::test::AccountMode;

// A foreign page's Origin. Rows that pair it with bad input show whether the input or the origin
// is judged first.
constexpr const char* kEvil = "http://evil.example";

// The handlers record while the test thread reads, so the events are kept under the mutex. The
// fail_ fields are set before a request is sent; one that holds a text makes its step fail with
// exactly that text, which the tests then expect in the answer.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<std::string> fail_scope, fail_mcp_restore, fail_keep_awake;
  void add(std::string e) {
    std::lock_guard g(mutex);
    events.push_back(std::move(e));
  }
  // Empties the list in the same locked step that reads it, so each call returns only what was
  // recorded since the last one. Tests also call it just to drop the events of their set-up.
  std::vector<std::string> take() {
    std::lock_guard g(mutex);
    return std::exchange(events, {});
  }
};

// The least services, each call recorded and the chosen one failing.
AccountServicesSource recording(std::shared_ptr<Recorder> rec) {
  // Each lambda holds the recorder by shared pointer, so it lives as long as the services do,
  // whatever the fixture has already let go.
  return [rec](const WebServerState& state) {
    AccountServices base = account_services(state);
    AccountServices s = base;
    // The one wrapped step that goes on to the base service, because the tests look for the scope
    // folder it leaves on disk. The event is recorded before the failure, so a failed step is
    // still the last entry in the list.
    s.run_user_scope_migrations = [rec, base](std::int64_t t, std::int64_t u) -> async::Task<Status> {
      rec->add("scope");
      if (rec->fail_scope) co_return fail(*rec->fail_scope);
      co_return co_await base.run_user_scope_migrations(t, u);
    };
    s.reset_agent_runtime_services = [rec]() -> async::Task<void> {
      rec->add("reset");
      co_return;
    };
    s.clear_agent_runtime_cache = [rec]() -> async::Task<void> {
      rec->add("clear");
      co_return;
    };
    s.schedule_auth_refresh = [rec]() -> async::Task<void> {
      rec->add("refresh");
      co_return;
    };
    s.close_all_mcp_servers = [rec]() -> async::Task<void> {
      rec->add("mcp-close");
      co_return;
    };
    s.restore_mcp_servers = [rec]() -> async::Task<Status> {
      rec->add("mcp-restore");
      if (rec->fail_mcp_restore) co_return fail(*rec->fail_mcp_restore);
      co_return Status();
    };
    // One failure field serves both directions: sign-in meets it when switching on, sign-out when
    // switching off.
    s.power_assertion = [rec](bool on) -> async::Task<Status> {
      rec->add(on ? "awake-on" : "awake-off");
      if (rec->fail_keep_awake) co_return fail(*rec->fail_keep_awake);
      co_return Status();
    };
    s.stop_channel = [rec](runtime::events::ImPlatform c) -> async::Task<void> {
      rec->add("stop-" + std::string(im_channel_name(c)));
      co_return;
    };
    s.restore_channel = [rec](runtime::events::ImPlatform c) -> async::Task<void> {
      rec->add("restore-" + std::string(im_channel_name(c)));
      co_return;
    };
    // The path is part of the event, so a test can check which folder the workspace falls back to
    // and not just that it was reset.
    s.set_workspace_root = [rec](fs::path root) { rec->add("workspace=" + root.string()); };
    return s;
  };
}

// Built from im_channel_order() rather than from a list of names here, so an expectation covers
// every channel in that order and follows along when a channel is added.
std::vector<std::string> channel_events(const std::string& verb) {
  std::vector<std::string> out;
  for (runtime::events::ImPlatform c : im_channel_order())
    out.push_back(verb + "-" + std::string(im_channel_name(c)));
  return out;
}

// Takes the first list by value and extends that copy, so a named list such as head can be reused
// in several rows without growing.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SetUp prepares the cloud, the config store and the key but starts no server. Each test calls
// start() itself, after it has arranged whatever must be in place beforehand: a blocked lock path,
// a stored login, a cloud answer or another cloud address.
class AccountRoutesTest : public tarvo::testing::FreshHomeTest {
 protected:
  // The home comes first because the store and the key are opened inside it, and the cloud comes
  // before the environment because its base URL goes into the variables. The store and the key are
  // kept as members so that a test can make a second manager over the same files.
  void SetUp() override {
    FreshHomeTest::SetUp();
    auth::testing::process_log_dir();
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    account_ = &cloud_->account();
    account_->accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(data_home() / "global"));
    auto key = storage::load_master_key(data_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;
  }
  // The server goes first, while the cloud, the variables and the home its handlers use are still
  // there; the rest is undone in the reverse order of SetUp.
  void TearDown() override {
    server_.reset();
    cloud_env_.reset();
    cloud_.reset();
    FreshHomeTest::TearDown();
  }

  fs::path data_home() const { return tarvo_home(); }
  fs::path stored_path() const { return data_home() / "global" / "auth" / "cloud_auth"; }
  fs::path lock_path() const { return data_home() / "global" / "auth" / "cloud_auth.lock"; }

  // The server, its manager created now (so a lock path blocked before this leaves it without a lock).
  void start() {
    TestServerOptions options;
    // Runs while the server comes up. The stored login is restored before the API state is made,
    // so one saved by an earlier manager already counts at the first request.
    options.hooks.bootstrap =
        [this](std::shared_ptr<SavePathGrants>,
               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.data_home = data_home();
      boot.master_key = key_;
      auto create = [this] { return auth::AuthManager::create(store_, key_, data_home(), "web-api"); };
      auto created = co_await async::run_blocking(std::move(create));
      boot.auth = created.value();
      co_await boot.auth->restore_cloud_auth();
      // Kept so that tests can ask the very manager the routes use. It has to be taken here,
      // before boot is moved into the state.
      auth_ = boot.auth;
      auto api = make_web_api_state(std::move(boot), std::move(events));
      // The path is set first because the user storage on the next line is built from it.
      core(*api).data_home = std::make_shared<const fs::path>(data_home());
      core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(core(*api).data_home);
      core(*api).file_manager = std::make_shared<storage::FileManager>(data_home());
      user_storage_ = core(*api).user_storage;
      co_return api;
    };
    // The recorder is copied into the hook, so the services made here and the test share one list
    // of events.
    options.hooks.build_v1_router = [rec = rec_](net::Router& router, WebServerConfig config,
                                                 std::shared_ptr<WebApiState> api) {
      auto state = std::make_shared<WebServerState>(config, std::nullopt, api, core(*api).host_events);
      // The account routes as the table binds them, over the recording services.
      V1Router table;
      register_account_routes(table, recording(rec));
      ASSERT_TRUE(table.status());
      ASSERT_TRUE(table.bind_into(router, state));
    };
    server_ = std::make_unique<TestWebServer>(std::move(options));
  }

  // The path is relative to /api/v1. No body at all differs from an empty one, and a null origin
  // leaves the header out, which the routes accept. The body is passed as ready text, so a test
  // can also send something that is not JSON.
  net::HttpResponse send(net::HttpMethod method, const std::string& path, std::optional<std::string> body,
                         const char* origin = nullptr) {
    auto r = net::HttpRequest::make(method, server_->url("/api/v1" + path));
    if (body) r.json(*body);
    if (origin) r.header("Origin", origin);
    return server_->send(std::move(r));
  }
  net::HttpResponse sign_in(const json& body, const char* origin = nullptr) {
    return send(net::HttpMethod::post, "/account/session", body.dump(), origin);
  }
  net::HttpResponse sign_out(const char* origin = nullptr) {
    return send(net::HttpMethod::del, "/account/session", std::nullopt, origin);
  }
  net::HttpResponse view(const std::string& query = "", const char* origin = nullptr) {
    return send(net::HttpMethod::get, "/account" + query, std::nullopt, origin);
  }
  json view_json() {
    auto r = view();
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text());
  }
  // Drops the events of the sign-in itself, so the test that follows sees only those of its own
  // requests.
  void signed_in_as_alice() {
    auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
    ASSERT_EQ(r.status(), 200) << r.text();
    rec_->take();
  }
  // Asks the manager rather than the view route. A failed read also returns nothing, but it fails
  // the test first, so it cannot pass for a signed-out state unnoticed.
  std::optional<auth::CloudAuth> stored() {
    auto s = auth_->load_cloud_auth();
    EXPECT_TRUE(s) << s.error().full_text();
    return s ? *s : std::nullopt;
  }

  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  // Borrowed from cloud_, so it is valid only until TearDown resets that.
  tarvo::test::AccountApiFixture* account_ = nullptr;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<const storage::SecureStorage> key_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  // Filled by the bootstrap hook, as is user_storage_ below: both are null until start() has run,
  // and stored() needs the first.
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::unique_ptr<TestWebServer> server_;
};

// Compared as text, not as parsed JSON, so the order of the keys and the nulls that are written
// out count too.
const std::string kSignedOut = R"({"loggedIn":false,"user":null,"tenant":null,"models":[]})";

// ---------------------------------------------------------------------------------------------------------

using SignInRoute = AccountRoutesTest;

// The password has spaces at both ends and must arrive unchanged, while the name loses its own,
// the ideographic space included. The unknown key in the body is ignored.
TEST_F(SignInRoute, TrimsTheNameStoresTheLoginAndBringsUpTheAccountInOrder) {
  account_->accept_login("alice", " p w ");
  start();
  auth::testing::LogTail log;
  auto r = sign_in({{"username", " \u3000 alice "}, {"password", " p w "}, {"extra", 1}});
  ASSERT_EQ(r.status(), 200) << r.text();
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // That pins the key order up to logoUrl and leaves the rest of the tenant open; the models are
  // compared separately below.
  EXPECT_EQ(
      r.text().rfind(R"({"loggedIn":true,"user":{"id":7,"name":"Lin","username":"lin@acme","role":"admin"},)"
                     R"("tenant":{"id":42,"name":"Acme","balance":"12.50","tenantType":"enterprise",)"
                     R"("productName":"Acme AI","logoUrl":null,)",
                     0),
      0u)
      << r.text();
  auto answer = json::parse(r.text());
  EXPECT_EQ(answer["models"],
            json::parse(R"([{"id":"default-chat","name":"默认对话","modelType":"chat"},)"
                        R"({"id":"deep-think","name":"deep-think","modelType":"reasoner"}])"));

  auto logins = account_->calls(AccountEndpoint::Login);
  ASSERT_EQ(logins.size(), 1u);
  // Exactly these two keys are sent, so the extra one from the request is not forwarded.
  EXPECT_EQ(json::parse(logins[0].request.body), json({{"username", "alice"}, {"password", " p w "}}));
  EXPECT_EQ(logins[0].request.header("Authorization"), "");
  auto keys = account_->calls(AccountEndpoint::SessionKeys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(json::parse(keys[0].request.body)["device_id"], auth_->device_id());
  ASSERT_EQ(account_->count(AccountEndpoint::Models), 1u);
  // The model list is asked for with the session key just issued, not with the access token from
  // the login.
  EXPECT_EQ(account_->calls(AccountEndpoint::Models)[0].request.header("Authorization"),
            "Bearer " + account_->issued_session_keys().back());

  // The file must be 24 lower-case hex digits, a colon and more hex, so a login written as plain
  // JSON would fail here.
  EXPECT_TRUE(std::regex_match(tarvo::testing::read_text_file(stored_path()),
                               std::regex("^[0-9a-f]{24}:[0-9a-f]+$")));
  auto login = stored();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->session_key, account_->issued_session_keys().back());
  EXPECT_EQ(login->user.username, "lin@acme");
  auto marker =
      json::parse(tarvo::testing::read_text_file(data_home() / "global" / "auth" / "active_account.json"));
  // The key is made of tenant 42 and user 7, the ids in the cloud's profile, and it also names the
  // account's folder under users.
  EXPECT_EQ(marker["scopeKey"], "t_42__u_7");
  EXPECT_TRUE(fs::exists(data_home() / "users" / "t_42__u_7" / "scope.json"));
  ASSERT_TRUE(user_storage_->current_user_key());
  // The pointer-like result is checked just above, so this line can read through it.
  EXPECT_EQ(user_storage_->current_user_key()->user_id, 7);

  // A new account's settings are the defaults, and keep-awake for IM channels is on by default.
  EXPECT_EQ(rec_->take(), concat({"scope", "reset", "clear", "mcp-close", "mcp-restore", "awake-on"},
                                 channel_events("restore")));
  EXPECT_TRUE(log.contains("[login] attempting login for user=alice\n")) << log.text();
  EXPECT_TRUE(log.contains("[login] success user=lin@acme tenant=Acme")) << log.text();
  EXPECT_EQ(view_json()["models"], json::array());  // only the sign-in answer lists the models

  // The body may also be the two strings in order.
  auto as_array = send(net::HttpMethod::post, "/account/session", R"([" alice", " p w "])");
  EXPECT_EQ(as_array.status(), 200) << as_array.text();
  // back() is the login made by the array form; its leading space is trimmed as it is in the
  // object form.
  EXPECT_EQ(json::parse(account_->calls(AccountEndpoint::Login).back().request.body)["username"], "alice");
}

// The first sign-in creates the account's folder, so its config file can be written only after
// that. The second sign-in, of the same account, is the one that reads it.
TEST_F(SignInRoute, KeepAwakeFollowsTheAccountSetting) {
  start();
  signed_in_as_alice();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next sign-in. The setting is written as the string "true", not as a JSON boolean.
  std::ofstream(data_home() / "users" / "t_42__u_7" / "config.json")
      << R"({"imChannelKeepAwakeEnabled":"true"})";
  ASSERT_EQ(sign_in({{"username", "alice"}, {"password", "pw"}}).status(), 200);
  auto events = rec_->take();
  EXPECT_NE(std::find(events.begin(), events.end(), "awake-on"), events.end());
}

TEST_F(SignInRoute, BadInputIsRefusedBeforeAnyCloudCall) {
  start();
  // Text that is not JSON gives 400, JSON of the wrong shape 422. The wrong type sent with the
  // foreign origin still gives 422, so the body is read before the origin is judged; only the
  // well-formed body in the last row gets as far as the 403.
  struct Row {
    std::string body;
    const char* origin;
    int status;
    std::string text_prefix;
  } rows[] = {
      {R"({"username":"   ","password":"x"})", nullptr, 422, R"({"error":"请输入用户名和密码"})"},
      {R"({"username":"alice","password":""})", nullptr, 422, R"({"error":"请输入用户名和密码"})"},
      {R"({"username":"alice"})", nullptr, 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"username":5,"password":"pw"})", nullptr, 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"username":5,"password":"pw"})", kEvil, 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"(nope)", nullptr, 400, "Failed to parse the request body as JSON"},
      {R"({"username":"alice","password":"pw"})", kEvil, 403, R"({"error":"origin forbidden"})"},
  };
  for (const auto& row : rows) {
    auto r = send(net::HttpMethod::post, "/account/session", row.body, row.origin);
    EXPECT_EQ(r.status(), row.status) << row.body;
    EXPECT_EQ(r.text().rfind(row.text_prefix, 0), 0u) << row.body << " -> " << r.text();
  }
  // The last row has alice's right password, so a sign-in let through despite its origin would be
  // counted here.
  EXPECT_EQ(account_->count(AccountEndpoint::Login), 0u);
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_TRUE(rec_->take().empty());
}

TEST_F(SignInRoute, ExpiriesNotAfterTheSignInInstantStoreNothing) {
  start();
  // A lifetime that cannot be added to the present instant without overflow. Its row also has a
  // sensible expiry of an hour, which must not rescue it.
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Row {
    // Offsets from the cloud's own clock: -1s means already expired when the answer is sent. With
    // key_ttl unset only the expiry instant is left to judge, as in the fourth row.
    std::chrono::seconds access_in, refresh_in;
    std::optional<std::int64_t> key_ttl;
    std::chrono::seconds key_expires_in;
    std::string message;
    std::size_t keys_minted;
  } rows[] = {
      {-1s, 3600s, 3600, 3600s, "服务器返回了无效的令牌有效期", 0},
      {3600s, -1s, 3600, 3600s, "服务器返回了无效的令牌有效期", 0},
      {3600s, 3600s, 0, -60s, "服务器返回了无效的会话密钥有效期", 1},
      // A second before the sign-in: "now" on the cloud's side is later than the sign-in instant by the
      // time the key is asked for, and under load that can cross into the next second.
      {3600s, 3600s, std::nullopt, -1s, "服务器返回了无效的会话密钥有效期", 1},
      {3600s, 3600s, kHuge, 3600s, "服务器返回了无效的会话密钥有效期", 1},
  };
  // The service's count keeps growing over the rows, so the expected total does too: 0, 0, 1, 2,
  // 3. The first two stay at 0 because the token expiries are judged before a session key is asked
  // for.
  std::size_t minted = 0;
  for (const auto& row : rows) {
    account_->set_refresh_shape(row.access_in, row.refresh_in);
    account_->set_session_key_shape(row.key_ttl, row.key_expires_in);
    auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(json::parse(r.text()), json({{"error", row.message}})) << r.text();
    minted += row.keys_minted;
    EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), minted) << row.message;
  }
  // A refused expiry ends the sign-in before the model list, the stored file and every bring-up
  // step.
  EXPECT_EQ(account_->count(AccountEndpoint::Models), 0u);
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_EQ(view().text(), kSignedOut);
  EXPECT_TRUE(rec_->take().empty());
}

TEST_F(SignInRoute, CloudRefusalAndUnreadableAnswerAreLoggedWithTheirCause) {
  start();
  auth::testing::LogTail log;
  // The name is sent with a leading space but logged without it, so the log line takes the trimmed
  // form.
  auto refused = sign_in({{"username", " alice"}, {"password", "wrong"}});
  EXPECT_EQ(refused.status(), 422);
  EXPECT_TRUE(log.contains("[login] attempting login for user=alice")) << log.text();
  EXPECT_TRUE(log.contains("[login] failed for user=alice: ")) << log.text();

  // A 200 whose body lacks the rest of the login. It has to count as a failure, and before a
  // session key is requested, as the zero count below shows.
  account_->set_answer(AccountEndpoint::Login, 200, R"({"access_token":"x"})");
  auto garbled = sign_in({{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(garbled.status(), 422);
  EXPECT_EQ(json::parse(garbled.text())["error"].get<std::string>().rfind("服务器响应格式异常: ", 0), 0u)
      << garbled.text();
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 0u);
  EXPECT_FALSE(fs::exists(stored_path()));
}

// The model list is the one part of a sign-in that may fail without failing the whole: the answer
// has an empty list and the login is stored all the same.
TEST_F(SignInRoute, AModelListFailureLeavesTheModelsEmpty) {
  account_->set_mode(AccountEndpoint::Models, AccountMode::ServerError500);
  start();
  auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(json::parse(r.text())["models"], json::array());
  EXPECT_TRUE(fs::exists(stored_path()));
}

TEST_F(SignInRoute, WithoutTheCredentialLockNothingIsStored) {
  fs::create_directories(lock_path());  // a folder where the lock file belongs: it cannot be opened
  start();
  auth::testing::LogTail log;
  auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"凭证锁不可用，拒绝保存登录状态"})");
  EXPECT_TRUE(log.contains("login: credential lock unavailable, refusing to persist (fail-closed)"))
      << log.text();
  // Neither disk nor memory keeps the login, and no bring-up step has run: the account's services
  // start only once the login is stored.
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_EQ(view().text(), kSignedOut);
  EXPECT_TRUE(rec_->take().empty());
}

TEST_F(SignInRoute, AFailureAfterTheLoginIsStoredLeavesTheAccountSignedIn) {
  start();
  // The bring-up steps through mcp-restore, which is as far as the second row gets.
  const std::vector<std::string> head = {"scope", "reset", "clear", "mcp-close", "mcp-restore"};
  struct Row {
    // A pointer to a member of Recorder, so each row can name the failure it switches on. The loop
    // sets it for one request and clears it again, so no failure leaks into the next row.
    std::optional<std::string> Recorder::*failing;
    std::string message;
    std::vector<std::string> events;
  } rows[] = {
      {&Recorder::fail_scope, "scope refused", {"scope"}},
      {&Recorder::fail_mcp_restore, "MCP server 'x' failed", head},
      {&Recorder::fail_keep_awake, "failed to update power assertion: no", concat(head, {"awake-on"})},
  };
  for (const auto& row : rows) {
    (*rec_).*row.failing = row.message;
    auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
    (*rec_).*row.failing = std::nullopt;
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(json::parse(r.text()), json({{"error", row.message}}));
    // The failing step is the last event: nothing after it is tried. No stop events lead the later
    // rows, since they sign in the same account again.
    EXPECT_EQ(rec_->take(), row.events) << row.message;
    EXPECT_TRUE(view_json()["loggedIn"]) << row.message;
    // view_json() has just recorded a refresh, which would otherwise open the next row's list.
    rec_->take();
    EXPECT_TRUE(stored()) << row.message;
  }
}

TEST_F(SignInRoute, SigningInAsAnotherAccountStopsTheChannelsFirst) {
  start();
  signed_in_as_alice();
  ASSERT_EQ(sign_in({{"username", "alice"}, {"password", "pw"}}).status(), 200);
  EXPECT_EQ(rec_->take().front(), "scope");  // the same account: nothing stopped

  account_->accept_login("bob", "pw");
  // The user id is what makes bob another account: the tenant stays the same, and the profile is
  // otherwise alice's.
  auto user = tarvo::test::AccountApiFixture::default_user();
  user["id"] = 8;
  account_->set_profile(user, tarvo::test::AccountApiFixture::default_tenant());
  ASSERT_EQ(sign_in({{"username", "bob"}, {"password", "pw"}}).status(), 200);
  auto events = rec_->take();
  // Alice's session ends first as her sign-out ends it (but her stored login, which bob's replaced), and
  // only then is bob's scope made.
  auto expected =
      concat(channel_events("stop"), {"reset", "workspace=" + data_home().string(), "clear", "mcp-close", "scope"});
  // Checked with ASSERT because the next line takes that many elements from the start of events
  // and would run past the end of a shorter list. Only the beginning is compared; the steps after
  // scope are those of any sign-in. Unlike a plain sign-out, the switch has no awake-off among its
  // steps.
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
  EXPECT_EQ(user_storage_->current_user_key()->user_id, 8);
}

TEST_F(SignInRoute, WaitsForASignOutInProgress) {
  start();
  signed_in_as_alice();
  account_->set_delay(AccountEndpoint::Logout, 300ms);  // keeps the sign-out inside its cloud call
  std::thread out([this] { EXPECT_EQ(sign_out().status(), 200); });
  // Without this wait the sign-in might reach the server first, and the test would show nothing
  // about waiting.
  ASSERT_TRUE(account_->wait_for_calls(AccountEndpoint::Logout, 1)) << "the sign-out never reached the cloud";
  auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
  out.join();
  ASSERT_EQ(r.status(), 200) << r.text();
  auto logins = account_->calls(AccountEndpoint::Login);
  // The first login is the one from signed_in_as_alice(); the second is the one that had to wait.
  ASSERT_EQ(logins.size(), 2u);
  // The second login reached the cloud only after the logout had been answered, so the two
  // operations did not overlap. Were they to, the sign-out could remove the login that the sign-in
  // had just stored.
  EXPECT_GE(logins[1].arrived, account_->calls(AccountEndpoint::Logout)[0].answered);
  EXPECT_TRUE(view_json()["loggedIn"]);  // the later sign-in's login is what stays
  EXPECT_TRUE(fs::exists(stored_path()));
}

// ---------------------------------------------------------------------------------------------------------

using SignOutRoute = AccountRoutesTest;

TEST_F(SignOutRoute, TakesEverythingDownInOrder) {
  start();
  signed_in_as_alice();
  // Read before the sign-out, which removes it. The logout call below must carry this access
  // token, not the session key that the model list uses.
  const std::string access = stored()->access_token;
  auth::testing::LogTail log;
  auto r = sign_out();
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  EXPECT_FALSE(fs::exists(stored_path()));
  auto logouts = account_->calls(AccountEndpoint::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].request.header("Authorization"), "Bearer " + access);
  EXPECT_TRUE(logouts[0].request.body.empty());
  // The channels stop before the runtime is reset, and the workspace goes back to the data home
  // before the cache is cleared.
  EXPECT_EQ(rec_->take(),
            concat(channel_events("stop"),
                   {"reset", "awake-off", "workspace=" + data_home().string(), "clear", "mcp-close"}));
  EXPECT_FALSE(user_storage_->current_user_key());
  EXPECT_TRUE(log.contains("fire_deactivation_handlers count=0")) << log.text();
  EXPECT_TRUE(log.contains("Cloud auth logged out"));
  EXPECT_EQ(view().text(), kSignedOut);
}

TEST_F(SignOutRoute, SucceedsWhenNobodyIsSignedInOrTheCloudFails) {
  start();
  // With nobody signed in there is no token to revoke: the answer is still a success, and the
  // cloud is not asked.
  EXPECT_EQ(sign_out().text(), "null");
  EXPECT_EQ(account_->count(AccountEndpoint::Logout), 0u);

  signed_in_as_alice();
  // The connection breaks instead of answering. The sign-out still succeeds and removes the file,
  // so losing the cloud cannot keep a user signed in here.
  account_->set_mode(AccountEndpoint::Logout, AccountMode::Reset);
  auto r = sign_out();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.text(), "null");
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_EQ(sign_out(kEvil).status(), 403);
}

TEST_F(SignOutRoute, AStoredLoginThatCannotBeRemovedIsReported) {
  {
    // A login stored by an earlier run, whose lock file is now a folder.
    auto earlier = auth::AuthManager::create(store_, key_, data_home(), "earlier");
    // Saved through a manager of its own, which is gone at the end of the block, before the lock
    // file is replaced by a folder.
    ASSERT_TRUE(earlier->save_cloud_auth(
        auth::testing::make_login(std::chrono::system_clock::now(), "old", 3600s, 3600s, 86400s)));
  }
  // The file has to go first: a folder cannot be made at a path that a file still occupies.
  fs::remove(lock_path());
  fs::create_directories(lock_path());
  start();
  // Reading the stored login works without the lock; it is saving and removing that are refused.
  ASSERT_TRUE(view_json()["loggedIn"]);
  rec_->take();
  auth::testing::LogTail log;
  auto r = sign_out();
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"已退出登录，但无法删除本机保存的登录状态"})");
  EXPECT_TRUE(
      log.contains("logout: credential lock unavailable, clearing memory only (disk kept, fail-closed)"));
  EXPECT_EQ(rec_->take().back(), "mcp-close");  // every step ran
  EXPECT_TRUE(fs::exists(stored_path()));
  // The login is gone from memory although its file is still there, which is why the message says
  // both that the user is signed out and that the file remains.
  EXPECT_EQ(view().text(), kSignedOut);
}

TEST_F(SignOutRoute, AKeepAwakeFailureAnswersAtOnce) {
  start();
  signed_in_as_alice();
  rec_->fail_keep_awake = "failed to update power assertion: busy";
  auto r = sign_out();
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"failed to update power assertion: busy"})");
  // This failure ends the sign-out on the spot: the workspace, clear and mcp-close steps are
  // missing. A file that cannot be removed is instead reported after all the steps have run.
  EXPECT_EQ(rec_->take(), concat(channel_events("stop"), {"reset", "awake-off"}));
  // Both are already gone when the keep-awake step fails, so the error answer does not mean that
  // the user is still signed in.
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_FALSE(user_storage_->current_user_key());
}

// ---------------------------------------------------------------------------------------------------------

using AccountViewRoute = AccountRoutesTest;

TEST_F(AccountViewRoute, SignedOutViewIsExactAndStartsNoRefresh) {
  start();
  auto r = view();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.text(), kSignedOut);
  // An unknown query key is ignored, and the answer is the same text.
  EXPECT_EQ(view("?x=1").text(), kSignedOut);
  // Signed out, the view does not even record the refresh step that a signed-in one does.
  EXPECT_TRUE(rec_->take().empty());
  auto fresh = view("?fresh=true");
  // A fresh view has to ask the cloud as somebody, so without a login it is an error, not the
  // signed-out view.
  EXPECT_EQ(fresh.status(), 422);
  EXPECT_EQ(fresh.text(), R"({"error":"未登录"})");
}

TEST_F(AccountViewRoute, AnUnreadableQueryIsRefusedBeforeTheOriginCheck) {
  start();
  // Only the lower-case words true and false are read. Other case, a number, an empty value and a
  // repeated key are all refused.
  for (const char* query : {"?fresh=TRUE", "?fresh=1", "?fresh=", "?fresh=true&fresh=false"}) {
    // The cast gives both elements the type const char*; a bare nullptr would leave the list's
    // type impossible to deduce.
    for (const char* origin : {static_cast<const char*>(nullptr), kEvil}) {
      auto r = view(query, origin);
      EXPECT_EQ(r.status(), 400) << query;
      EXPECT_EQ(r.text().rfind("Failed to deserialize query string", 0), 0u) << query << " -> " << r.text();
    }
  }
  // A readable query gets past the 400, and only then does the origin decide.
  EXPECT_EQ(view("?fresh=false", kEvil).status(), 403);
}

TEST_F(AccountViewRoute, SignedInViewAwaitsTheRefreshGateAndWritesEveryTenantKey) {
  start();
  signed_in_as_alice();
  auto answer = view_json();
  // The answer waits for the refresh, so its event is sure to be recorded by the time the view has
  // been read.
  EXPECT_EQ(rec_->take(), std::vector<std::string>{"refresh"});
  EXPECT_EQ(answer["models"], json::array());
  std::vector<std::string> keys;
  const json tenant = answer["tenant"];
  for (const auto& item : tenant.items()) keys.push_back(item.key());
  // Keys without a value are written as null instead of being left out, as logoUrl shows, so the
  // count does not depend on what the tenant has filled in.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_TRUE(answer["tenant"]["logoUrl"].is_null());
  EXPECT_EQ(answer["user"]["username"], "lin@acme");
}

TEST_F(AccountViewRoute, FreshReadsTheProfileWithoutStoringIt) {
  start();
  signed_in_as_alice();
  auto user = tarvo::test::AccountApiFixture::default_user();
  user["name"] = "Lin Two";
  // Without a role in the cloud's answer the view says member.
  user.erase("role");
  account_->set_profile(user, tarvo::test::AccountApiFixture::default_tenant());
  auto fresh = view("?fresh=true");
  ASSERT_EQ(fresh.status(), 200) << fresh.text();
  auto answer = json::parse(fresh.text());
  EXPECT_EQ(answer["user"]["name"], "Lin Two");
  EXPECT_EQ(answer["user"]["role"], "member");
  // The profile is read with the session key, as the models are.
  EXPECT_EQ(account_->calls(AccountEndpoint::Profile).back().request.header("Authorization"),
            "Bearer " + stored()->session_key);
  // An ordinary view still shows the old name, and so does the manager: the fresh profile went
  // into that one answer only.
  EXPECT_EQ(view_json()["user"]["name"], "Lin");
  EXPECT_EQ(stored()->user.name, "Lin");

  // The cloud now describes user 99 while user 7 is signed in. The answer is refused, so another
  // person's profile is never shown under this login.
  user["id"] = 99;
  account_->set_profile(user, tarvo::test::AccountApiFixture::default_tenant());
  auto other = view("?fresh=true");
  EXPECT_EQ(other.status(), 422);
  EXPECT_EQ(other.text(), R"({"error":"登录状态已变更，请重试"})");
}

// ---------------------------------------------------------------------------------------------------------

class ProfileUpdateRoute : public AccountRoutesTest {
 protected:
  void SetUp() override {
    AccountRoutesTest::SetUp();
    auto tenant = tarvo::test::AccountApiFixture::default_tenant();
    // The default tenant is an enterprise one, whose nicknames may not be changed here. The type
    // is set before the sign-in because that is when it is read into the login.
    tenant["type"] = "personal";
    account_->set_profile(tarvo::test::AccountApiFixture::default_user(), tenant);
  }
  net::HttpResponse patch(const std::string& body) { return send(net::HttpMethod::patch, "/account", body); }
};

// Repeats a whole string, not a byte: 名 takes three bytes in UTF-8, so 100 of them are 300 bytes.
// The row that accepts them shows that the limit counts characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ProfileUpdateRoute, NicknameRules) {
  start();
  signed_in_as_alice();
  const std::string kLength = R"({"error":"昵称长度应为 1–100 个字符"})";
  // Space is cut at both ends only, so "  Bo  b  " keeps its inner pair. The second row is nothing
  // but ideographic, no-break and plain white space and counts as empty. The fifth has 101
  // characters left after its leading space is cut, one over the limit.
  struct Row {
    // Held as JSON so that a row can also send a number.
    json name;
    int status;
    std::optional<std::string> sent;  // what the cloud received; none: no call
    std::string text_prefix;
  } rows[] = {
      {"  Bo  b  ", 200, "Bo  b", R"({"loggedIn":true,)"},
      {"\u3000\u00a0 \t", 422, std::nullopt, kLength},
      {"", 422, std::nullopt, kLength},
      {repeat("名", 100), 200, repeat("名", 100), R"({"loggedIn":true,)"},
      {"\u3000" + repeat("名", 101), 422, std::nullopt, kLength},
      {5, 422, std::nullopt, "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& row : rows) {
    // The calls of earlier rows stay in the list, so each row compares with the count it started
    // from.
    const std::size_t before = account_->count(AccountEndpoint::ProfileUpdate);
    auto r = patch(json{{"name", row.name}}.dump());
    EXPECT_EQ(r.status(), row.status) << row.name;
    EXPECT_EQ(r.text().rfind(row.text_prefix, 0), 0u) << row.name << " -> " << r.text();
    auto calls = account_->calls(AccountEndpoint::ProfileUpdate);
    if (row.sent) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(json::parse(calls.back().request.body), json({{"name", *row.sent}}));
      // An accepted name must reach three places: the cloud, the stored login and the next view.
      EXPECT_EQ(stored()->user.name, *row.sent);
      EXPECT_EQ(view_json()["user"]["name"], *row.sent);
      EXPECT_EQ(json::parse(r.text())["models"], json::array());
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }
  // A missing name is an error in the body's shape, not a nickname of length zero, so the text is
  // a different one.
  auto missing = patch("{}");
  EXPECT_EQ(missing.status(), 422);
  EXPECT_EQ(missing.text().rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
}

TEST_F(ProfileUpdateRoute, RefusalsChangeNothing) {
  start();
  EXPECT_EQ(patch(R"({"name":"Bob"})").text(), R"({"error":"未登录"})");

  // An enterprise account.
  account_->set_profile(tarvo::test::AccountApiFixture::default_user(),
                        tarvo::test::AccountApiFixture::default_tenant());
  // Signing in again is what brings the changed tenant into the login.
  signed_in_as_alice();
  auto enterprise = patch(R"({"name":"Bob"})");
  EXPECT_EQ(enterprise.text(), R"({"error":"企业账号昵称由管理员维护"})");
  // The enterprise rule is judged from the login at hand, before any cloud call.
  EXPECT_EQ(account_->count(AccountEndpoint::ProfileUpdate), 0u);

  // A personal one whose cloud answer has no tenant.
  auto tenant = tarvo::test::AccountApiFixture::default_tenant();
  tenant["type"] = "personal";
  account_->set_profile(tarvo::test::AccountApiFixture::default_user(), tenant);
  signed_in_as_alice();
  // A copy of the whole login, so the comparison after the refusal covers every field and not just
  // the name.
  const auto before = stored();
  // The answer has the new name but no tenant. Taking only the part that can be read would leave a
  // half-updated login, so the update fails as a whole.
  account_->set_answer(AccountEndpoint::ProfileUpdate, 200, R"({"user":{"id":7,"name":"Bob"}})");
  auto untenanted = patch(R"({"name":"Bob"})");
  EXPECT_EQ(untenanted.status(), 422);
  EXPECT_EQ(json::parse(untenanted.text())["error"].get<std::string>().rfind(
                "Failed to parse updated tenant profile: ", 0),
            0u)
      << untenanted.text();
  EXPECT_EQ(stored(), before);
  // Removed so that the next refusal cannot come from this answer.
  account_->clear_answer(AccountEndpoint::ProfileUpdate);

  // Another account stored on disk meanwhile (another program signed in).
  auto other = *before;
  // Only the user id differs, and that is enough: user 7 is expected, 8 is found, with tenant 42
  // on both sides.
  other.user.id = 8;
  ASSERT_TRUE(auth_->save_cloud_auth(other));
  auth::testing::LogTail log;
  auto changed = patch(R"({"name":"Bob"})");
  EXPECT_EQ(changed.text(), R"({"error":"登录状态已变更，请重试"})");
  EXPECT_TRUE(log.contains("expected user=7 tenant=42, disk has user=8 tenant=42")) << log.text();
  // Still the one call from the answer without a tenant, so the changed login was noticed before
  // the cloud was asked.
  EXPECT_EQ(account_->count(AccountEndpoint::ProfileUpdate), 1u);
  EXPECT_EQ(stored(), other);
}

TEST_F(ProfileUpdateRoute, WithoutTheCredentialLockTheUpdateIsRefused) {
  {
    auto earlier = auth::AuthManager::create(store_, key_, data_home(), "earlier");
    auto login = auth::testing::make_login(std::chrono::system_clock::now(), "old", 3600s, 3600s, 86400s);
    // A personal tenant, so the enterprise rule does not refuse first and hide the missing lock.
    login.tenant.tenant_type = "personal";
    ASSERT_TRUE(earlier->save_cloud_auth(login));
  }
  fs::remove(lock_path());
  fs::create_directories(lock_path());
  start();
  EXPECT_EQ(patch(R"({"name":"Bob"})").text(), R"({"error":"凭证锁不可用，拒绝更新个人资料"})");
  // The lock is needed before the call: a name changed at the cloud could not be stored here
  // without it.
  EXPECT_EQ(account_->count(AccountEndpoint::ProfileUpdate), 0u);
}

// ---------------------------------------------------------------------------------------------------------

using RechargeAckRoute = AccountRoutesTest;

TEST_F(RechargeAckRoute, OrderIdsThatAreNoU64AreRefusedByThePathReader) {
  start();
  // The third id is 2^64, one more than fits in 64 bits. 4%2B2 decodes to 4+2, where the plus is
  // not in front, and a lone plus has no digits.
  for (const char* id : {"abc", "-1", "18446744073709551616", "4%2B2", "+"}) {
    for (const char* origin : {static_cast<const char*>(nullptr), kEvil}) {
      auto r =
          send(net::HttpMethod::post, std::string("/account/billing/recharge-orders/") + id + "/acknowledge",
               std::nullopt, origin);
      // The same with and without the foreign origin, so the path is read before the origin is
      // judged.
      EXPECT_EQ(r.status(), 400) << id;
      EXPECT_EQ(r.text().rfind("Invalid URL: Cannot parse", 0), 0u) << id << " -> " << r.text();
    }
  }
  // The largest id that fits. The next line shows that a single leading plus and leading zeros are
  // allowed: "+042" is 42.
  EXPECT_EQ(parse_order_id("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_order_id("+042"), 42u);
  EXPECT_EQ(account_->count(AccountEndpoint::RechargeAck), 0u);
}

TEST_F(RechargeAckRoute, SignedOutIsAnAuthErrorAndSignedInIsForwarded) {
  start();
  const std::string path = "/account/billing/recharge-orders/+42/acknowledge";
  auto out = send(net::HttpMethod::post, path, std::nullopt);
  // 401 with a code, unlike the other account routes, which answer 422 with only a sentence when
  // nobody is signed in.
  EXPECT_EQ(out.status(), 401);
  EXPECT_EQ(out.text(), R"({"error":"未登录","code":"auth_error"})");
  EXPECT_EQ(account_->count(AccountEndpoint::RechargeAck), 0u);

  signed_in_as_alice();
  auto r = send(net::HttpMethod::post, path, std::nullopt);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.text(), R"({"acknowledged":true})");
  auto calls = account_->calls(AccountEndpoint::RechargeAck);
  ASSERT_EQ(calls.size(), 1u);
  // The number is written out anew: +42 came in and 42 goes to the cloud.
  EXPECT_EQ(calls[0].request.path, "/v1/billing/recharge-orders/42/acknowledge");
  EXPECT_EQ(calls[0].request.header("Authorization"), "Bearer " + stored()->session_key);
  EXPECT_TRUE(calls[0].request.body.empty());
}

TEST_F(RechargeAckRoute, CloudAnswersMapToTheirStatus) {
  start();
  signed_in_as_alice();
  struct Row {
    int cloud_status;
    std::string cloud_body;
    int status;
    json answer;  // null: only the status and the absence of a code are checked
  } rows[] = {
      {200, "", 200, {{"acknowledged", true}}},
      {429, R"({"error":{"code":"rate_limited","message":"slow down","retry_after_seconds":30}})", 429,
       nullptr},
      {404, R"({"error":{"code":"order_not_found","message":"no such order"}})", 404, nullptr},
      {503, "", 503, nullptr},
  };
  for (const auto& row : rows) {
    // Replaces the previous row's answer. The 200 has an empty body, so the acknowledgement rests
    // on the status alone.
    account_->set_answer(AccountEndpoint::RechargeAck, row.cloud_status, row.cloud_body);
    auto r = send(net::HttpMethod::post, "/account/billing/recharge-orders/7/acknowledge", std::nullopt);
    EXPECT_EQ(r.status(), row.status) << row.cloud_status;
    auto body = json::parse(r.text());
    if (!row.answer.is_null()) {
      EXPECT_EQ(body, row.answer);
    }
    if (row.cloud_status == 429) {
      EXPECT_EQ(body["code"], "rate_limited");
      // The cloud's nested retry_after_seconds becomes a top-level retryAfterSeconds with the same
      // value.
      EXPECT_EQ(body["retryAfterSeconds"], 30);
    }
    if (row.cloud_status == 404) {
      EXPECT_EQ(body["code"], "order_not_found");
    }
  }
  // The fixed answer is dropped before the broken connection is set, so the last request meets
  // only the latter.
  account_->clear_answer(AccountEndpoint::RechargeAck);
  account_->set_mode(AccountEndpoint::RechargeAck, AccountMode::Reset);
  auto unreachable =
      send(net::HttpMethod::post, "/account/billing/recharge-orders/7/acknowledge", std::nullopt);
  // No HTTP status came back at all, so the route supplies 502, and there is no code to pass on.
  EXPECT_EQ(unreachable.status(), 502);
  EXPECT_FALSE(json::parse(unreachable.text()).contains("code")) << unreachable.text();
}

TEST_F(RechargeAckRoute, StatusesOutsideTheHttpRangeBecome502) {
  // Tested on the conversion itself, without a server: 0 and 99 lie below the smallest three-digit
  // status, 1000 above the largest. The code "x" survives although the status is replaced.
  for (std::uint16_t status : {std::uint16_t(0), std::uint16_t(99), std::uint16_t(1000)}) {
    auto e =
        api_error_from_account_error(auth::client::AuthError(auth::client::AuthApiError{status, "x", "m", std::nullopt}));
    EXPECT_EQ(e.http_status(), 502) << status;
    EXPECT_EQ(api_error_code(e), "x");
  }
  // 100 is the low edge and is kept. The absent code is left out of the body instead of being
  // written as null.
  auto kept = api_error_from_account_error(auth::client::AuthError(auth::client::AuthApiError{100, std::nullopt, "m", 5}));
  EXPECT_EQ(kept.http_status(), 100);
  EXPECT_EQ(ApiErrorBody::from(kept).to_json(), R"({"error":"m","retryAfterSeconds":5})");
  auto other = api_error_from_account_error(auth::client::AuthError(Error("outer", Error("inner"))));
  // Only the outer message reaches the front end; the inner cause stays out of the answer.
  EXPECT_EQ(ApiErrorBody::from(other).to_json(), R"({"error":"outer"})");
  EXPECT_EQ(other.http_status(), 502);
}

// ---------------------------------------------------------------------------------------------------------

// A fresh deployment that has set no cloud address: sign-in answers at once with the sentence that names the
// two variables, as a login call that cannot be sent does, and nothing reaches the network.
using NoCloudConfigured = AccountRoutesTest;

TEST_F(NoCloudConfigured, SignInNamesTheVariables) {
  // The empty string stands for no address set. The other is a loopback port where nothing is
  // expected to listen: configured, but out of reach.
  for (const char* base : {"", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    // Ends the old scope before the next is made. A plain assignment would construct the new one
    // first and destroy the old one after it, over the variables just set.
    cloud_env_.reset();
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(base);
    EXPECT_EQ(auth::cloud_base_urls_configured(), *base != '\0');
    // Started inside the loop, after the variables are in place, and reset at its end so that each
    // address gets a server of its own.
    start();
    auto r = sign_in({{"username", "alice"}, {"password", "pw"}});
    EXPECT_EQ(r.status(), 422);
    const std::string error = json::parse(r.text()).at("error");
    if (*base == '\0') {
      EXPECT_EQ(error, std::string(auth::kCloudAddressMissingText));
    } else {
      EXPECT_EQ(error, "error sending request") << "an unreachable cloud keeps the transport's text";
    }
    EXPECT_EQ(error.find("builder"), std::string::npos);
    // The fixture's account service is still running, but the variables no longer lead to it, so a
    // login counted here would have gone to the wrong address.
    EXPECT_EQ(account_->count(AccountEndpoint::Login), 0u);
    EXPECT_EQ(view().text(), kSignedOut);
    server_.reset();
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
