// The skill sync of the web API over an in-process server signed in against the loopback cloud: the job
// route and its events, the runner's lock and startup shortcut, the 30-minute schedule on a manual clock,
// and the marketplace routes.
#include "web_api/skills/skill_sync.h"
#include "web_api/http/host_event_broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/json.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/jobs/job_table.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The marketplace routes are built with this key and make_auth puts it into the saved login, so
// both ends of the loopback must share it.
constexpr const char* kKey = "sk-sync-route-9";

// Builds the smallest skill text the tests need: front matter, then one body line. The default
// version matches the one that serve_find_skills lists.
std::string skill_md(const std::string& name, const std::string& version = "1.0") {
  return "---\nname: " + name + "\ndescription: about " + name + "\nversion: " + version + "\n---\nbody\n";
}

// The server in-process over a hand-built state: data home, an active account and an auth manager
// signed in with a known session key, the cloud on loopback.
class SyncServer : public ::testing::Test {
 protected:
  // The order matters: make_auth blocks on runtime_, so that starts first, and the bootstrap hook
  // hands auth_ to the state, so the manager exists before the server. Tests use api_ straight
  // away, which relies on the hook having run by the time the server is built.
  SyncServer() {
    runtime_.start();
    auth_ = make_auth(true);
    TestServerOptions options;
    options.hooks.bootstrap = [this](std::shared_ptr<SavePathGrants>,
                                     HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.data_home = data_;
      boot.auth = auth_;
      auto api = make_web_api_state(std::move(boot), std::move(events));
      core(*api).data_home = std::make_shared<const fs::path>(data_);
      core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(data_);
      // The lambda holds its own shared pointer, so the storage outlives the blocking call. Ids 42
      // and 7 give the folder users/t_42__u_7, which later tests write to by that name.
      auto activate = [user_storage = core(*api).user_storage] { return user_storage->activate(42, 7); };
      if (auto activated = co_await async::run_blocking(std::move(activate)); !activated)
        co_return fail(activated.error());
      api_ = api;
      co_return api;
    };
    server_.emplace(options);
  }
  // The server goes first because it works on the state and the auth manager. The runtime stops
  // last, after the manager whose restore ran on it is released.
  ~SyncServer() override {
    server_.reset();
    api_.reset();
    auth_.reset();
    runtime_.stop();
  }

  // The signed-out manager gets a root of its own; under data_ it would share the folder where the
  // signed-in one saved its login.
  std::shared_ptr<auth::AuthManager> make_auth(bool signed_in) {
    const fs::path root = signed_in ? data_ : temp_.path() / "signed-out";
    auto global = std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(root / "global"));
    auto key = storage::load_master_key(root / "crypto");
    // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a
    // value. On failure the test is already marked failed and a null key is passed on.
    EXPECT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    auto auth = auth::AuthManager::create(global, key ? *key : nullptr, root, "sync-test", options);
    if (signed_in) {
      auto login = auth::testing::make_login(clock_.now(), "sync", 2h, 2h, 48h);
      login.session_key = kKey;
      EXPECT_TRUE(auth->save_cloud_auth(login));
      (void)async::block_on(runtime_.executor(), auth->restore_cloud_auth());
      // The loopback account has to be told the tokens of this login, as they were made here and
      // not issued by it.
      cloud_.account().accept_access_token(login.access_token);
      cloud_.account().accept_refresh_token(login.refresh_token);
    }
    return auth;
  }

  void list(const json& packages) { market_.set_listing_answer(200, json{{"data", packages}}.dump()); }
  // Listing and package must agree on id 1. The other values surface after a sync: version 1.0 in
  // state.json under globalSkills, and scope "tenant" in the skill's .scope file.
  void serve_find_skills() {
    list(json::array({json{{"id", 1},
                           {"plugin_id", "find-skills"},
                           {"name", "find-skills"},
                           {"version", "1.0"},
                           {"package_url", ""},
                           {"scope", "tenant"}}}));
    market_.add_package(1, tarvo::test::make_zip({{"SKILL.md", skill_md("find-skills")}}));
  }
  // Without a body no JSON is attached at all, which is a different request from one that sends an
  // empty object.
  net::HttpResponse post(const std::string& path, std::optional<std::string> body = std::nullopt) {
    auto r = net::HttpRequest::post(server_->url(path));
    if (body) r.json(*body);
    return server_->send(std::move(r));
  }
  // Calls the runner directly, past the route and the job table, and blocks until it ends, so a
  // test can read the listing count right after.
  ApiResult<json> run_sync(json request) {
    return async::block_on(server_->runtime().executor(), run_skill_sync(api_, std::move(request)));
  }
  // Serves as the count of runs that really went to the marketplace: a run answered from the kept
  // startup result adds nothing here.
  std::size_t listings() const { return market_.listing_requests().size(); }
  // Drains the receiver without waiting. Events of other jobs are taken out and dropped too, so a
  // caller that polls must collect what each call returns and cannot ask for another job's earlier
  // events afterwards.
  std::vector<json> job_events(HostEventReceiver& receiver, const std::string& job_id) {
    std::vector<json> out;
    while (auto got = receiver.try_recv())
      if (got->kind == HostEventRecv::Kind::event && got->event->name == "job:updated" &&
          got->event->payload.value("jobId", "") == job_id)
        out.push_back(got->event->payload);
    return out;
  }

  // Members are built in this order and later ones use earlier ones: data_ needs temp_, while
  // market_ and env_ need cloud_. Moving a line up past its source would read an unbuilt member.
  tarvo::testing::TempDir temp_;
  fs::path data_ = temp_.path() / "data";
  // The auth manager reads this clock and the login's times are counted from it, so token age does
  // not depend on the machine's time.
  auth::testing::TestClock clock_;
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  tarvo::test::CloudFixture cloud_;
  tarvo::test::MarketplaceRoutes market_{cloud_.server(), kKey};
  tarvo::test::ScopedCloudEnv env_{cloud_.base_url()};
  std::shared_ptr<auth::AuthManager> auth_;
  std::optional<TestWebServer> server_;
  std::shared_ptr<WebApiState> api_;
};

// The empty subclass only gives these tests a suite name of their own over the shared fixture.
class SkillSyncJob : public SyncServer {};

TEST_F(SkillSyncJob, OneJobAtATimeWithThreeEvents) {
  serve_find_skills();
  // The unrelated migrations key is there to show that the sync merges its part into state.json
  // and does not rewrite the whole file.
  write_text_file(data_ / "global" / "state.json", R"({"migrations":{"done":true}})");
  // The subscription comes before the first POST; made later it could miss the queued event.
  auto receiver = core(*api_).host_events.subscribe();
  // Holding the sync lock keeps the first job from finishing while the second POST arrives.
  auto held = host_services(*api_).skill_sync->lock.try_lock();
  ASSERT_TRUE(held);
  auto first = post("/api/v1/skills/sync");
  ASSERT_EQ(first.status(), 200) << first.text();
  const json queued = *parse_json(first.text());
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["kind"], "skill-sync");
  EXPECT_TRUE(queued["jobId"].get<std::string>().starts_with("job-"));
  EXPECT_TRUE(queued["result"].is_null());
  // This POST names a source and the first had no body, yet both get the same job id: what the
  // request says does not make it a separate job.
  auto second = post("/api/v1/skills/sync", R"({"source":"manual"})");
  ASSERT_EQ(second.status(), 200);
  EXPECT_EQ((*parse_json(second.text()))["jobId"], queued["jobId"]);
  held.reset();

  const std::string id = queued["jobId"];
  std::vector<json> events;
  // Each poll empties the receiver, so the events are gathered across polls. Asking for at least
  // three and then for exactly three also catches a surplus event that arrived with them.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (auto& e : job_events(receiver, id)) events.push_back(std::move(e));
    return events.size() >= 3;
  })) << "events seen: " << events.size();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["status"], "queued");
  EXPECT_EQ(events[1]["status"], "running");
  EXPECT_FALSE(events[1]["startedAt"].is_null());
  ASSERT_EQ(events[2]["status"], "succeeded") << events[2].dump();
  // The skill was not on disk before, so it counts as installed and as changed, and the other two
  // lists are present but empty.
  EXPECT_EQ(events[2]["result"],
            json({{"changed", {"find-skills"}}, {"installed", {"find-skills"}}, {"skipped", json::array()},
                  {"updated", json::array()}}));
  EXPECT_EQ(listings(), 1u) << "one run for both POSTs";

  EXPECT_EQ(read_text_file(data_ / "skills" / "find-skills" / ".scope"), "tenant");
  const json state = *parse_json(read_text_file(data_ / "global" / "state.json"));
  EXPECT_EQ(state["migrations"], json({{"done", true}}));
  EXPECT_EQ(state["globalSkills"]["installed"], json({{"find-skills", "1.0"}}));

  auto third = post("/api/v1/skills/sync");
  const json third_job = *parse_json(third.text());
  EXPECT_NE(third_job["jobId"], queued["jobId"]) << "a finished job frees its key";
  // The third job's cloud calls must not outlive the server: wait for its end before the fixture stops.
  const std::string third_id = third_job.value("jobId", "");
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& e : job_events(receiver, third_id))
      if (e["status"] == "succeeded" || e["status"] == "failed") return true;
    return false;
  })) << "the third job never ended";
}

TEST_F(SkillSyncJob, RefusedBodiesMakeNoJob) {
  auto receiver = core(*api_).host_events.subscribe();
  // Well-formed JSON with a wrong type is refused with 422, while text that does not parse gets
  // 400.
  auto bad_type = post("/api/v1/skills/sync", R"({"source":5})");
  EXPECT_EQ(bad_type.status(), 422) << bad_type.text();
  auto not_json = post("/api/v1/skills/sync", "{");
  EXPECT_EQ(not_json.status(), 400) << not_json.text();
  EXPECT_TRUE(job_events(receiver, "").empty());
  // The table's mutex is an async one, so the test thread takes it through block_on. The guard has
  // to live until the jobs have been read.
  auto guard = async::block_on(server_->runtime().executor(), host_services(*api_).job_table->mutex.lock());
  EXPECT_TRUE(host_services(*api_).job_table->jobs.empty());
}

TEST_F(SkillSyncJob, SignedOutRunFails) {
  // Swaps the manager inside the running state; auth_ still holds the signed-in one. Zero listings
  // below show that the run ends before it asks the marketplace.
  core(*api_).boot.auth = make_auth(false);
  auto failed = run_sync(json{{"source", nullptr}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("not logged in: ")) << failed.error().message;
  EXPECT_EQ(listings(), 0u);
}

TEST_F(SkillSyncJob, StartupRunsWithinThirtySecondsReuseTheLastResult) {
  serve_find_skills();
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  // The runner now reads its time from the local above, which the steps move by hand, so the 30
  // seconds pass without waiting.
  host_services(*api_).skill_sync->now = [&now] { return now; };
  struct Step {
    std::chrono::seconds after;  // since the previous step
    json source;
    std::size_t listings;        // list requests after the step
  };
  // The steps run at 0, 29, 30, 30, 30, 30 and 59 seconds. At 29 the result from 0 is reused; at
  // 30 it is too old, so the limit itself is outside, and reuse at 29 did not extend it. Another
  // source, a capital S or null always lists. At 59 the startup result from 30 is 29 seconds old
  // and is reused, so the runs in between did not clear it.
  const std::vector<Step> steps = {
      {0s, "startup", 1},   {29s, "startup", 1}, {1s, "startup", 2},     {0s, "scheduled", 3},
      {0s, "Startup", 4},   {0s, nullptr, 5},     {29s, "startup", 5},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    auto result = run_sync(json{{"source", steps[i].source}});
    ASSERT_TRUE(result) << i << ": " << result.error().message;
    EXPECT_TRUE(result->contains("changed")) << i;
    EXPECT_EQ(listings(), steps[i].listings) << "step " << i << " (" << steps[i].source.dump() << ")";
  }
  // A failed startup run does not arm the shortcut.
  host_services(*api_).skill_sync->last_startup.reset();
  market_.set_listing_answer(500, "down");
  EXPECT_FALSE(run_sync(json{{"source", "startup"}}));
  serve_find_skills();
  EXPECT_TRUE(run_sync(json{{"source", "startup"}}));
  // Five listings came from the steps, the failed run made the sixth and the retry at the same
  // moment the seventh. Had the failure armed the shortcut, the count would have stayed at six.
  EXPECT_EQ(listings(), 7u);
}

class ScheduledSkillSync : public SyncServer {
 protected:
  struct Call {
    std::chrono::minutes at;
    json request;
  };
  // Runs the schedule on the server's runtime with a runner that records each call (and, for the first
  // call, takes `first_run_takes` of manual time).
  void start(std::chrono::minutes first_run_takes = 0min) {
    start_ = clock_mono_.now();
    SkillSyncRunner runner = [this, first_run_takes](std::shared_ptr<WebApiState>,
                                                     json request) -> async::Task<ApiResult<json>> {
      {
        // The runner executes on the server's runtime while the test thread reads calls_, so both
        // sides take the mutex.
        std::lock_guard lock(mutex_);
        calls_.push_back({std::chrono::duration_cast<std::chrono::minutes>(clock_mono_.now() - start_), request});
        // Moving the clock inside the call makes the run look long to the schedule. The call is
        // recorded first, so its own time stays that of its start.
        if (calls_.size() == 1 && first_run_takes > 0min) clock_mono_.advance(first_run_takes);
      }
      co_return json::object();
    };
    // The schedule gets a weak pointer, so the running task does not by itself keep the state
    // alive.
    std::weak_ptr<WebApiState> weak = api_;
    task_ = async::spawn(server_->runtime().executor(), [this, weak, runner]() -> async::Task<void> {
      co_await scheduled_skill_sync(weak, clock_mono_, runner);
    });
  }
  // The task uses the clock, the mutex and the call list of this object, so it is aborted and
  // joined before they are destroyed. This also comes before the base destructor, which takes down
  // the server whose executor runs it.
  ~ScheduledSkillSync() override {
    task_.abort();
    (void)async::block_on(server_->runtime().executor(), task_.join());
  }
  // One sleeper means the schedule has reached its wait. Tests check this before moving time on,
  // since the schedule cannot be woken from a wait it has not begun.
  bool waiting() {
    return tarvo::test::wait_until([&] { return clock_mono_.sleepers() == 1; });
  }
  // Returns a copy made under the lock, so the caller can go through it while the runner may still
  // add calls.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() { return calls().size(); }

  async::ManualClock clock_mono_;
  async::Clock::MonoTime start_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  async::TaskHandle task_;
};

TEST_F(ScheduledSkillSync, FirstTickIsConsumedAndAnOverrunIsFollowedByOneRun) {
  start(45min);
  ASSERT_TRUE(waiting());
  clock_mono_.advance(29min);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(call_count(), 0u) << "no sync in the first 30 minutes";
  clock_mono_.advance(1min);
  // The first run takes 45 minutes: the missed tick at 60 runs at once (75), the next comes at 90.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return call_count() == 2 && clock_mono_.sleepers() == 1; }));
  // From 75 this reaches minute 89, one short of the next tick, so the count must still be two;
  // the last minute brings the third call. The overrun therefore does not shift the ticks away
  // from multiples of 30.
  clock_mono_.advance(14min);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(call_count(), 2u);
  clock_mono_.advance(1min);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return call_count() == 3; }));
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at, 30min);
  EXPECT_EQ(seen[1].at, 75min);
  EXPECT_EQ(seen[2].at, 90min);
  for (const auto& c : seen) EXPECT_EQ(c.request, json({{"source", "scheduled"}}));
}

TEST_F(ScheduledSkillSync, SettingAndSignInDecideEachTick) {
  // This is the settings file of the account the fixture activated with ids 42 and 7.
  const fs::path config = data_ / "users" / "t_42__u_7" / "config.json";
  start();
  ASSERT_TRUE(waiting());
  write_text_file(config, R"({"skillAutoSyncEnabled":"false"})");
  clock_mono_.advance(30min);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(call_count(), 0u) << "switched off";
  // The key is now absent, which counts as on, so the tick at 60 minutes runs. The schedule was
  // not restarted, which shows that the setting is read again for each tick.
  write_text_file(config, R"({"other":"x"})");
  clock_mono_.advance(30min);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return call_count() == 1 && clock_mono_.sleepers() == 1; }));
  // The settings file still allows syncing here, so only the missing account can hold back the
  // tick at 90 minutes.
  core(*api_).user_storage->deactivate();
  clock_mono_.advance(30min);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(call_count(), 1u) << "nobody signed in";
}

TEST_F(ScheduledSkillSync, OnlyTheTextTrueOrAMissingKeyEnables) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool enabled;
  };
  // An empty value is not the same as a missing key: the first switches the sync off, the second
  // leaves it on. The comparison is exact, so "TRUE" is off as well.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"other", "x"}}, true},
      {{{"skillAutoSyncEnabled", "true"}}, true},
      {{{"skillAutoSyncEnabled", "false"}}, false},
      {{{"skillAutoSyncEnabled", "TRUE"}}, false},
      {{{"skillAutoSyncEnabled", "1"}}, false},
      {{{"skillAutoSyncEnabled", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_auto_sync_enabled(c.settings), c.enabled) << json(c.settings).dump();
}

class MarketplaceClient : public SyncServer {};

TEST_F(MarketplaceClient, ListRoutePassesPagingAndEncodedFilters) {
  market_.set_listing(json::array({tarvo::test::marketplace_item(3, "demo-skill", " ", "d")}), 1);
  struct Case {
    std::string query;
    std::string sent;
  };
  // Absent paging becomes page 1 and size 30 and is sent ahead of the filters. In the third row
  // the empty category is dropped, and the plus sign is read as a space and sent on as %20.
  const std::vector<Case> cases = {
      {"", "page=1&size=30"},
      {"?search=a%20b", "page=1&size=30&search=a%20b"},
      {"?page=2&size=5&category=&search=%C3%A9+x", "page=2&size=5&search=%C3%A9%20x"},
      {"?category=%E5%8A%9E%E5%85%AC&search=q", "page=1&size=30&category=%E5%8A%9E%E5%85%AC&search=q"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = server_->get("/api/v1/skills/marketplace" + cases[i].query);
    ASSERT_EQ(answer.status(), 200) << answer.text();
    EXPECT_EQ(market_.listing_requests().back().query, cases[i].sent);
    const json body = *parse_json(answer.text());
    EXPECT_EQ(body["items"][0]["name"], "demo-skill") << "a blank name takes the plugin id";
    EXPECT_EQ(body["total"], 1);
  }
  // The last value is 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  for (const std::string bad : {"?page=-1", "?size=x", "?page=4294967296"}) {
    auto refused = server_->get("/api/v1/skills/marketplace" + bad);
    EXPECT_EQ(refused.status(), 400) << bad;
    EXPECT_TRUE(refused.text().starts_with("Failed to deserialize query string")) << refused.text();
  }
}

TEST_F(MarketplaceClient, PreviewAnswersTheSkillTextAndLeavesNoFolder) {
  // The non-ASCII sign and the closing newline would reveal re-encoding or trimming, as the answer
  // is compared whole.
  const std::string text = skill_md("demo-skill") + "exact ✓\n";
  market_.add_package(12, tarvo::test::make_zip({{"SKILL.md", text}}));
  market_.add_package(13, tarvo::test::make_zip({{"readme.md", "none"}}));
  auto ok = server_->get("/api/v1/skills/marketplace/12/preview?pluginId=demo-skill");
  ASSERT_EQ(ok.status(), 200) << ok.text();
  EXPECT_EQ(*parse_json(ok.text()), json({{"rawContent", text}}));
  struct Case {
    std::string path;
    int status;
    std::string starts;
  };
  // Refusals of the skill itself answer 422 with a JSON error; a path or query that cannot be read
  // answers 400 with plain text. The long number is one above the largest signed 64-bit value.
  const std::vector<Case> cases = {
      {"/12/preview?pluginId=Demo", 422, R"({"error":"Invalid plugin_id: Demo"})"},
      {"/12/preview?pluginId=_x", 422, R"({"error":"Invalid plugin_id: _x"})"},
      {"/13/preview?pluginId=demo-skill", 422,
       R"({"error":"skill package 'demo-skill' missing SKILL.md after extraction"})"},
      {"/abc/preview?pluginId=a", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"/9223372036854775808/preview?pluginId=a", 400, "Invalid URL: Cannot parse `9223372036854775808`"},
      {"/12/preview", 400, "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    auto answer = server_->get("/api/v1/skills/marketplace" + c.path);
    EXPECT_EQ(answer.status(), c.status) << c.path << ": " << answer.text();
    EXPECT_TRUE(answer.text().starts_with(c.starts)) << c.path << ": " << answer.text();
  }
  auto forbidden = server_->get("/api/v1/skills/marketplace/12/preview", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(forbidden.status(), 400) << "the query is read before the origin check";
  const fs::path tmp = data_ / "tmp";
  // The folder may not exist, and iterating a missing one would throw. The check covers the failed
  // preview of package 13 as well as the successful one.
  if (fs::exists(tmp)) {
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_FALSE(e.path().filename().string().starts_with("marketplace-preview-")) << e.path();
  }
}

class MarketplaceInstall : public SyncServer {};

TEST_F(MarketplaceInstall, InstallRouteAnswersTheTextAndEnablesTheSkill) {
  // Here SKILL.md sits in a folder inside the archive, while the preview packages have it at the
  // root. The third argument comes back as the category in the skill's meta file.
  market_.add_package(21, tarvo::test::make_zip({{"demo-skill/SKILL.md", skill_md("demo-skill")}}), "办公");
  const fs::path user = data_ / "users" / "t_42__u_7";
  fs::create_directories(user / "skills" / "demo-skill");
  write_text_file(user / "skills" / "demo-skill" / "SKILL.md", skill_md("demo-skill", "0.1"));
  // The id is the canonical path of the skill folder, and canonical fails on a path that does not
  // exist, so the older copy is laid down first. It also makes this an install over an existing
  // skill.
  const std::string id = fs::canonical(user / "skills" / "demo-skill").string();
  // Two ids are switched off, but only the installed skill's may leave the list; the other shows
  // that the rest of the setting is kept.
  write_text_file(user / "skillsConfig.json", json{{"disabledSkillIds", {id, "keep-off"}}}.dump());

  auto answer = post("/api/v1/skills/marketplace/21/install", R"({"pluginId":"demo-skill","extra":1})");
  ASSERT_EQ(answer.status(), 200) << answer.text();
  // The answer is a JSON string, so the quotes belong to the body.
  EXPECT_EQ(answer.text(), "\"Installed 'demo-skill'\"");
  EXPECT_EQ(read_text_file(user / "skills" / "demo-skill" / ".zuvon-meta.json"), R"({"category":"办公"})");
  EXPECT_EQ((*parse_json(read_text_file(user / "skillsConfig.json")))["disabledSkillIds"], json({"keep-off"}));
  auto listed = server_->get("/api/v1/skills");
  ASSERT_EQ(listed.status(), 200) << listed.text();
  // Without this flag a list that lacks the skill would pass, as the loop would then check
  // nothing.
  bool seen = false;
  const json skills = *parse_json(listed.text());
  for (const auto& item : skills)
    if (item.value("id", "") == id) {
      seen = true;
      EXPECT_EQ(item["enabled"], true);
    }
  EXPECT_TRUE(seen) << listed.text();

  auto letters = post("/api/v1/skills/marketplace/abc/install", R"({"pluginId":"demo-skill"})");
  EXPECT_EQ(letters.status(), 400);
  auto missing = post("/api/v1/skills/marketplace/21/install", R"({"other":"x"})");
  EXPECT_EQ(missing.status(), 422);
  EXPECT_TRUE(missing.text().starts_with("Failed to deserialize the JSON body")) << missing.text();
  // Signing out comes last because the requests above need the active account. The body is valid
  // this time, so the refusal can only come from the missing sign-in.
  core(*api_).user_storage->deactivate();
  auto signed_out = post("/api/v1/skills/marketplace/21/install", R"({"pluginId":"demo-skill"})");
  EXPECT_EQ(signed_out.status(), 422);
  EXPECT_EQ(signed_out.text(), R"({"error":"未登录"})");
}

}  // namespace
}  // namespace tarvo::web_api::test
