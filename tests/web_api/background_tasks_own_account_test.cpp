// The cloud work done outside a turn (the sync cycle, the skill sync, the diagnostics uploads) goes out
// under the session key of the account it began for, or not at all once that account is no longer signed
// in: never under the next account's key, as the loopback cloud's record of the keys it was sent shows.
// The switch is made while the cloud answers a request of the task, so the task's next request is the one
// that must not go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/clock.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/sync_cycle.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/diagnostics/diagnostics_auto_upload.h"
#include "server/diagnostics/diagnostics_upload.h"
#include "server/projects/execution_lease.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/skills/skill_sync.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kTenant = 42;
constexpr std::int64_t kAlice = 101;
constexpr std::int64_t kBob = 202;
constexpr const char* kAliceKey = "Bearer sk-alice";
constexpr const char* kBobKey = "Bearer sk-bob";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SideCallsOwnAccount : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    runtime_.start();
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    manager_ = auth::AuthManager::create(store_, *key, tarvo_home(), "web-api", options);
    user_storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    ASSERT_TRUE(user_storage_->activate(kTenant, kAlice));

    WebApiBootstrap boot;
    boot.data_home = tarvo_home();
    boot.auth = manager_;
    api_ = make_web_api_state(std::move(boot), broadcast_.first);
    core(*api_).data_home = std::make_shared<const fs::path>(tarvo_home());
    core(*api_).user_storage = user_storage_;
    write_file(tarvo_home() / "global" / "state.json", R"({"migrations":{"done":true}})");
    // Any key, her renewed ones too: what was sent is read from the record, not from refusals.
    market_.accept_keys([](const std::string&) { return true; });

    sources_.log_root = tarvo_home() / "profile" / ".vostrand";
    sources_.metrics_file = tarvo_home() / "data" / "logs" / "metrics.jsonl";
  }
  void TearDown() override {
    // A lease's heartbeat ends on the runtime's threads once its lease is done with.
    EXPECT_TRUE(tarvo::test::wait_until([&] { return lease_clock_.sleepers() == 0; }));
    cloud_.server().set_answer_gate({});
    api_.reset();
    user_storage_->deactivate();
    manager_.reset();
    runtime_.stop();
    FreshHomeTest::TearDown();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // `who` signs in on this machine with the session key "sk-<who>"; the login held from now on.
  void sign_in(const std::string& who, std::int64_t user) {
    auto login = auth::testing::make_login(clock_.now(), who, 2h, 2h, 48h);
    login.user = auth::UserInfo{user, who, who + "@acme", "member"};
    login.tenant.id = kTenant;
    ASSERT_TRUE(manager_->save_cloud_auth(login));
    run(manager_->restore_cloud_auth());
    cloud_.account().accept_access_token(login.access_token);
    cloud_.account().accept_refresh_token(login.refresh_token);
    cloud_.account().accept_session_key(login.session_key);
  }

  // Two chunks of telemetry for each diagnostics upload (500 events a chunk).
  void two_chunks_of_diagnostics() {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    write_file(sources_.metrics_file, text);
    fs::remove(sources_.log_root / ".diag-watermark.json");
  }

  // One background task: what it does ("" when it went well, else what it says), the path of the request
  // whose answer the switch is made at (none: before the task's first request, after it captured its
  // account) and the path prefixes of its own requests.
  struct Road {
    const char* what;
    std::function<std::string()> call;
    std::optional<std::string> switch_at;
    std::vector<std::string> paths;
    // The texts (any one) the task reports a switch with.
    std::vector<std::string> switch_texts;
    // Whether each request asks for the key anew (else the task keeps the key it began with until refused).
    bool renews_per_request = false;
  };
  std::vector<Road> roads() {
    const std::vector<std::string> sync_texts = {std::string(server::cloud_sync::kSyncTaskAccountText),
                                                 "账号已切换，已取消旧账号的云同步请求",
                                                 "账号已切换，已取消旧账号的协议状态请求"};
    const std::vector<std::string> sync_paths = {"/v1/cloud-storage/", "/v1/legal/requirements/"};
    return {
        {"the sync cycle, switched while its consent is answered", [this] { return sync_cycle(false); },
         "/v1/legal/requirements/cloud_storage_consent/status", sync_paths, sync_texts},
        {"the sync cycle begun for her, switched before its first request",
         [this] { return sync_cycle(true); }, std::nullopt, sync_paths, sync_texts},
        {"the scheduled skill sync, switched while the package list is answered",
         [this]() -> std::string {
           auto done = run(run_skill_sync(api_, json{{"source", "scheduled"}}));
           return done ? std::string() : done.error().message;
         },
         "/v1/skill-packages",
         {"/v1/skill-packages"},
         {"账号已切换，已取消旧账号的技能同步"},
         true},
        {"a schedule's execution lease, switched while its consent is answered",
         [this] { return execution_lease(false); },
         "/v1/legal/requirements/cloud_storage_consent/status",
         sync_paths,
         {std::string(server::projects::kLeaseAccountChangedText), "账号已切换，已取消旧账号的云同步请求",
          "账号已切换，已取消旧账号的协议状态请求"}},
        {"a schedule's execution lease, the login another's before its first request (her folder still open)",
         [this] { return execution_lease(true); },
         std::nullopt,
         sync_paths,
         {std::string(server::projects::kLeaseAccountChangedText)}},
        {"the diagnostics auto upload, switched while its first chunk is answered",
         [this]() -> std::string {
           two_chunks_of_diagnostics();
           auto done = run(server::diagnostics::upload_new_diagnostics(manager_, sources_, "periodic",
                                                                       async::system_clock()));
           return done ? std::string() : done.error();
         },
         "/v1/diagnostics",
         {"/v1/diagnostics"},
         {std::string(server::diagnostics::kDiagnosticsAccountChangedText)},
         true},
        {"the diagnostics upload on request, switched while its first chunk is answered",
         [this]() -> std::string {
           two_chunks_of_diagnostics();
           auto done = run(server::diagnostics::upload_diagnostics_logs(manager_, sources_));
           return done ? std::string() : done.error();
         },
         "/v1/diagnostics",
         {"/v1/diagnostics"},
         {std::string(server::diagnostics::kDiagnosticsAccountChangedText)},
         true},
    };
  }

  // A cycle whose preferences say "off": the consent, then the preferences, then its end. Begun for her
  // (`captured`): the account and generation given as a scheduled cycle gets them.
  std::string sync_cycle(bool captured) {
    cloud_.set_storage_preferences(json{{"mode", "off"}, {"selectedTypes", json::array()}});
    server::cloud_sync::SyncCycleOptions options;
    if (captured)
      options.account_scope =
          server::cloud_sync::SyncAccountScope{kTenant, kAlice, user_storage_->scope_generation()};
    if (captured && enter_before_) enter_before_();
    server::cloud_sync::SyncCycleContext context{user_storage_, manager_, nullptr};
    auto done = run(server::cloud_sync::cloud_sync_cycle(std::move(context), std::move(options)));
    return done ? std::string() : done.error().error.full_text();
  }

  // A lease for an employee whose category is synced: the consent, the preferences, the lease; a lease had
  // is completed at once (its heartbeat never ticks on the manual clock). `switch_first`: the login changes
  // after her folder was opened and before the lease is asked for.
  std::string execution_lease(bool switch_first) {
    const json preferences{{"mode", "automatic"}, {"selectedTypes", json::array({"employee"})}};
    EXPECT_TRUE(
        server::cloud_sync::save_cloud_sync_preferences(user_storage_->paths()->user_root, preferences));
    cloud_.set_storage_preferences(preferences);
    server::projects::LeaseRequest request{"employee",
                                           "e1",
                                           std::nullopt,
                                           manager_,
                                           user_storage_,
                                           nullptr,
                                           server::projects::LeaseTiming{30s, 10s, &lease_clock_}};
    if (switch_first && enter_before_) enter_before_();
    auto outcome = run(server::projects::acquire_execution_lease(std::move(request)));
    if (!outcome) return outcome.error().full_text();
    if (outcome->kind != server::projects::ExecutionLeaseKind::Acquired) return "no lease";
    auto completed = run(server::projects::complete_execution_lease(outcome->lease));
    return completed ? std::string() : completed.error().full_text();
  }

  std::vector<tarvo::test::TestRequest> requests_of(const Road& road) {
    std::vector<tarvo::test::TestRequest> out;
    for (auto& r : cloud_.server().requests())
      for (const auto& prefix : road.paths)
        if (r.path.starts_with(prefix)) {
          out.push_back(r);
          break;
        }
    return out;
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::test::ScopedCloudEnv env_{cloud_.base_url()};
  tarvo::test::MarketplaceRoutes market_{cloud_.server(), "sk-alice"};
  auth::testing::TestClock clock_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<auth::AuthManager> manager_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::pair<HostEventSender, HostEventReceiver> broadcast_ = make_host_event_broadcast();
  std::shared_ptr<WebApiState> api_;
  server::diagnostics::DiagnosticsSources sources_;
  async::ManualClock lease_clock_;
  // For a road with no request to switch at: the switch, made once its account is captured.
  std::function<void()> enter_before_;
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};

TEST_F(SideCallsOwnAccount, EveryBackgroundRoadGoesUnderItsAccountOrNotAtAll) {
  struct State {
    const char* what;
    std::function<void()> enter;  // the switch (none: her login held all along)
    bool same_account = false;    // her own key renewed: the task goes on
  };
  const State states[] = {
      {"her own login held all along", nullptr},
      // (A minute on, so that a new key may be made: they are made at most one a minute.)
      {"her own session key renewed mid-task",
       [this] {
         clock_.advance(61s);
         run(manager_->invalidate_session_key());
       },
       true},
      {"the next account signed in mid-task", [this] { sign_in("bob", kBob); }},
      {"nobody signed in mid-task", [this] { (void)run(manager_->logout()); }},
  };
  // A package the skill sync installs, so that after the list it asks for a download link.
  market_.set_listing_answer(200, json{{"data", json::array({json{{"id", 1},
                                                                  {"plugin_id", "find-skills"},
                                                                  {"name", "find-skills"},
                                                                  {"version", "1.0"},
                                                                  {"package_url", ""},
                                                                  {"scope", "tenant"}}})}}
                                      .dump());
  market_.add_package(1,
                      tarvo::test::make_zip(
                          {{"SKILL.md", "---\nname: find-skills\ndescription: d\nversion: 1.0\n---\nb\n"}}));

  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    for (const auto& road : roads()) {
      SCOPED_TRACE(road.what);
      sign_in("alice", kAlice);
      // A skill installed by an earlier row is taken away, so every row asks for its download again.
      std::error_code ec;
      fs::remove_all(tarvo_home() / "skills", ec);
      fs::remove(tarvo_home() / "global" / "state.json", ec);
      write_file(tarvo_home() / "global" / "state.json", R"({"migrations":{"done":true}})");

      const std::size_t before = requests_of(road).size();
      std::atomic<bool> armed{state.enter != nullptr && road.switch_at.has_value()};
      std::atomic<bool> switched{false};
      cloud_.server().set_answer_gate(
          [&](const tarvo::test::TestRequest& request, int) -> std::optional<std::string> {
            if (road.switch_at && request.path.starts_with(*road.switch_at) && armed.exchange(false)) {
              state.enter();
              switched = true;
            }
            return std::nullopt;
          });
      enter_before_ = (state.enter && !road.switch_at) ? state.enter : std::function<void()>{};
      const std::string said = road.call();
      cloud_.server().set_answer_gate({});
      enter_before_ = nullptr;

      const auto all = requests_of(road);
      const std::vector<tarvo::test::TestRequest> seen(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                       all.end());
      for (const auto& r : seen) EXPECT_NE(r.header("Authorization"), kBobKey) << r.method << " " << r.target;
      if (!state.enter || state.same_account) {
        EXPECT_EQ(said, "");
        ASSERT_GE(seen.size(), 2u) << "the task's requests after the first";
        if (!state.same_account) {
          for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), kAliceKey) << r.target;
        }
        // A road that asks for a key per request goes on under her renewed one.
        if (state.same_account && road.renews_per_request) {
          EXPECT_NE(seen.back().header("Authorization"), kAliceKey) << seen.back().target;
        }
        continue;
      }
      if (road.switch_at) {
        EXPECT_TRUE(switched.load());
        // Only the request the switch was made at went out; nothing after it.
        ASSERT_EQ(seen.size(), 1u) << seen.back().method << " " << seen.back().target;
        EXPECT_EQ(seen.front().header("Authorization"), kAliceKey);
      } else {
        EXPECT_TRUE(seen.empty()) << seen.front().target << " under " << seen.front().header("Authorization");
      }
      bool reported = false;
      for (const auto& text : road.switch_texts) reported = reported || said.find(text) != std::string::npos;
      EXPECT_TRUE(reported) << said;
      // Her login back for the next road.
      if (auto ids = run(manager_->current_account_ids()); ids) (void)run(manager_->logout());
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api
