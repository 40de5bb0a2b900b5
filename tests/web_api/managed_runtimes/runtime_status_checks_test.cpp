/*
 * Runs single runtime update checks and the check schedule in-process, directly on an application
 * state. A test picks a manifest source, lays a runtime tree on disk when the runtimes should
 * count as ready, and calls check, which runs to its end and returns the status record as JSON.
 * The effects are then read from that record, from the download-progress events on the broadcast
 * channel and from the process log. The application state lives for a whole test, so a later check
 * starts from the record the one before it left. Times come from a manual clock that moves only
 * when a test advances it.
 */
#include "web_api/managed_runtimes/runtime_update_checks.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/runtime_fixture.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"

namespace tarvo::web_api {
namespace {

namespace deps = runtime::managed_runtimes;
namespace rf = tarvo::test::runtime_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds a manifest with one runtime, "primary", for one platform. The values are spliced in
// unescaped, so they must not contain quotes or backslashes. The defaults suit checks that only
// read the manifest; the last part of SuccessfulChecks counts on a preparation from this url and
// digest failing.
std::string manifest_text(const std::string& version, const std::string& platform = "linux-x64",
                          const std::string& url = "https://localhost:1/none.tar.gz") {
  return R"({"bundleVersion":")" + version +
         R"(","source":"test-fixture","runtimes":{"primary":{"version":"1","platforms":{")" + platform +
         R"(":{"url":")" + url + R"(","sha256":")" + std::string(64, 'a') +
         R"(","archiveFormat":"tar.gz"}}}}})";
}

// One check run directly on an application state over its own runtime, with a manual clock for its times.
class RuntimeStatusChecksTest : public ::testing::Test {
 protected:
  // check blocks on this runtime's executor, so it has to be running before a test body starts.
  // The destructor stops it while the state, clock and channel that its tasks use still exist.
  RuntimeStatusChecksTest() { runtime_.start(); }
  ~RuntimeStatusChecksTest() override { runtime_.stop(); }

  // Swaps in a new manager over the same layout and leaves the status record alone. With nullopt
  // the manager gets no config at all, which is the "not configured" case.
  void use_source(std::optional<deps::RuntimeManifestSource> source) {
    std::optional<deps::RuntimeManifestConfig> config;
    if (source) {
      config.emplace();
      config->source = *source;
    }
    runtime_slots(*state_).runtime_manager = std::make_shared<deps::ManagedRuntimeManager>(layout_, config);
  }
  // The ASSERT leaves only this helper, so a failed script is recorded but the calling test goes
  // on.
  void make_tree(const std::string& version) {
    ASSERT_TRUE(rf::run({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         layout_.cache_root.string(), version}));
  }
  json check(const std::string& trigger = "startup") {
    async::block_on(runtime_.executor(), run_runtime_update_check(state_, trigger, clock_));
    // What lock() returns lives until the end of this statement, so the record is copied before it
    // is released and the JSON is built from the copy.
    RuntimeBootstrapState copy = **runtime_slots(*state_).runtime_status->state.lock();
    return runtime_bootstrap_state_json(copy);
  }
  // Drains the channel and keeps the payloads of the progress events. Whatever was read is gone,
  // so a second call reports only what was sent since the first.
  std::vector<json> progress_events() {
    std::vector<json> out;
    while (auto got = broadcast_.second.try_recv())
      if (got->kind == HostEventRecv::Kind::event && got->event->name == "runtime:download-progress")
        out.push_back(got->event->payload);
    return out;
  }

  // The order of these members matters: layout_ is built from tmp_ and state_ from broadcast_.
  // runtime_ comes last and so is destroyed first.
  testing::TempDir tmp_;
  deps::ManagedRuntimeLayout layout_ = *deps::ManagedRuntimeLayout::create(tmp_.path() / "cache");
  std::pair<HostEventSender, HostEventReceiver> broadcast_ = make_host_event_broadcast();
  std::shared_ptr<WebApiState> state_ = make_web_api_state(WebApiBootstrap{}, broadcast_.first);
  async::ManualClock clock_;
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};
using RuntimeStatusChecks = RuntimeStatusChecksTest;

// Failed checks: with the runtimes not ready the failure is reported as a finished operation; with them
// ready only the log keeps it.
TEST_F(RuntimeStatusChecks, FailedChecks) {
  rf::ArtifactServer site(tmp_.path() / "www");
  ASSERT_TRUE(site.ok()) << "python3 or openssl is missing";
  rf::write_file(site.dir() / "bad.json", "{not json");
  rf::write_file(tmp_.path() / "bad.json", "[1,");
  using Kind = deps::RuntimeManifestSource::Kind;
  struct Case {
    std::optional<deps::RuntimeManifestSource> source;
    std::string message;  // the whole text, or its beginning when it ends with "…"
  };
  // The expected texts separate the stages of a check: no source, a url refused by its form, a
  // fetch that fails (a missing page and a 500 reply read alike), and content that arrives but
  // does not parse. The refused urls are repeated as written, upper-case scheme included.
  const Case cases[] = {
      {std::nullopt,
       "managed runtime manifest is not configured; set VOSTRAND_RUNTIME_MANIFEST_URL or inject a manifest "
       "source"},
      {deps::RuntimeManifestSource{Kind::Url, "http://127.0.0.1:9/m.json"},
       "untrusted runtime artifact url: http://127.0.0.1:9/m.json"},
      {deps::RuntimeManifestSource{Kind::Url, "HTTPS://localhost/m.json"},
       "untrusted runtime artifact url: HTTPS://localhost/m.json"},
      {deps::RuntimeManifestSource{Kind::Url, site.url("/files/absent.json")},
       "runtime artifact fetch network error: …"},
      {deps::RuntimeManifestSource{Kind::Url, site.url("/status/500/x.json")},
       "runtime artifact fetch network error: …"},
      {deps::RuntimeManifestSource{Kind::Url, site.url("/files/bad.json")},
       "runtime artifact manifest error: invalid runtime manifest json: …"},
      {deps::RuntimeManifestSource{Kind::File, (tmp_.path() / "absent.json").string()},
       "runtime artifact fetch io error: No such file or directory (os error 2)"},
      {deps::RuntimeManifestSource{Kind::File, (tmp_.path() / "bad.json").string()},
       "runtime artifact manifest error: invalid runtime manifest json: …"},
  };
  // Opened before the loop so that the counts after it cover all eight cases.
  testing::ProcessLog log("app_lib::web_api");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    use_source(c.source);
    json s = check();
    // A null message becomes an empty string, so the comparison below fails with a readable text
    // where get would throw.
    const std::string message = s.at("message").is_string() ? s.at("message").get<std::string>() : "";
    // The "…" takes three bytes in UTF-8, hence the 3. For "runtime artifact fetch network error:
    // …" only the part before it must match, as what follows varies. The size test keeps the
    // subtraction from wrapping on a shorter text.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "…")
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message;
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(s.at("phase"), "failed");
    // Still 1 in the eighth case, although all cases share one record: failures of separate checks
    // do not add up.
    EXPECT_EQ(s.at("attempt"), 1);
    EXPECT_EQ(s.at("maxAttempts"), 3);
    EXPECT_EQ(s.at("coreReady"), false);
    EXPECT_EQ(s.at("lastCheckedAt"), "2024-01-01T00:00:00+00:00");
    const std::string id = s.at("operationId");
    EXPECT_EQ(id.rfind("runtime-check-", 0), 0u);
    // The prefix has 14 characters, so the whole id has 50. Only the length of the tail is
    // checked.
    EXPECT_EQ(id.size(), std::string("runtime-check-").size() + 36);
    // Reading the events here also empties the channel for the next case. The count is asserted
    // because events[0] is used right after.
    auto events = progress_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("operationId"), id);
    EXPECT_EQ(events[0].at("message"), message);
  }
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=update_check_failed trigger=startup error=").size(),
            std::size(cases));
  EXPECT_EQ(
      log.messages_with("[runtime-bootstrap] event=update_check_started trigger=startup core_ready=false")
          .size(),
      std::size(cases));

  // Ready runtimes: the same failure leaves "ready" with no message, and nothing is sent.
  make_tree("t1");
  // The same refused url as in the second case, so the check is bound to fail and only the
  // readiness differs. The record still holds the last case's failure, so the null message below
  // also shows that it was cleared.
  use_source(deps::RuntimeManifestSource{Kind::Url, "http://127.0.0.1:9/m.json"});
  clock_.advance(90s);
  json s = check();
  EXPECT_EQ(s.at("phase"), "ready");
  EXPECT_EQ(s.at("message"), nullptr);
  EXPECT_EQ(s.at("coreReady"), true);
  // The clock stood at midnight through all the cases, and the 90 seconds just added give
  // 00:01:30.
  EXPECT_EQ(s.at("lastCheckedAt"), "2024-01-01T00:01:30+00:00");
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(RuntimeStatusChecks, SuccessfulChecks) {
  rf::write_file(tmp_.path() / "m.json", manifest_text("t1"));
  rf::write_file(tmp_.path() / "other.json", manifest_text("t1", "win32-x64"));
  use_source(deps::RuntimeManifestSource{deps::RuntimeManifestSource::Kind::File,
                                         (tmp_.path() / "m.json").string()});
  // The tree is laid after the manager was made, so the check has to find it on disk at the time
  // it runs.
  make_tree("t1");
  testing::ProcessLog log("app_lib::web_api");
  json s = check("scheduled");
  EXPECT_EQ(s.at("phase"), "ready");
  EXPECT_EQ(s.at("installedVersion"), "t1");
  EXPECT_EQ(s.at("availableVersion"), "t1");
  EXPECT_EQ(s.at("coreReady"), true);
  EXPECT_EQ(s.at("operationId"), nullptr) << "the check reports no operation";
  EXPECT_EQ(log.messages_with(
                   "[runtime-bootstrap] event=update_check_completed trigger=scheduled installed_version=t1 "
                   "available_version=t1 update_available=false core_ready=true")
                .size(),
            1u);
  EXPECT_TRUE(log.messages_with("event=install_started").empty()) << "nothing to prepare";

  // No artifact for this platform.
  use_source(deps::RuntimeManifestSource{deps::RuntimeManifestSource::Kind::File,
                                         (tmp_.path() / "other.json").string()});
  EXPECT_EQ(check().at("message"), nullptr) << "ready: the failure stays in the log";
  EXPECT_EQ(log.messages_with(
                   "error=runtime artifact manifest error: missing runtime artifact for primary on linux-x64")
                .size(),
            1u);

  // A newer bundle, or a missing tunnel program, needs a forced preparation; its failure is only logged.
  use_source(deps::RuntimeManifestSource{deps::RuntimeManifestSource::Kind::File,
                                         (tmp_.path() / "m.json").string()});
  // The manifest and the installed tree still agree on t1, so the missing program alone is what
  // calls for a preparation.
  fs::remove(layout_.bundle_dir() / "versions/t1/cloudflared/cloudflared");
  s = check("scheduled");
  EXPECT_EQ(s.at("availableVersion"), "t1");
  EXPECT_EQ(s.at("phase"), "failed") << "the preparation's own report";
  // The log has been open since the first check, so a count of one also shows that the two earlier
  // checks started no install.
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=install_started operation_id=").size(), 1u);
  auto failed =
      log.messages_with("[runtime-bootstrap] event=background_preparation_failed trigger=scheduled error=");
  ASSERT_EQ(failed.size(), 1u);
  // The record and the log must tell of the same failure: the record's message has to appear
  // within the logged error.
  EXPECT_NE(failed[0].find(s.at("message").get<std::string>()), std::string::npos) << failed[0];
}

// A check keeps an install's phase and message at its start, and refreshes the readiness either way.
TEST_F(RuntimeStatusChecks, StartKeepsAnInstallsPhase) {
  struct Case {
    const char* phase;
    bool kept;
  };
  const Case cases[] = {{"downloading", true}, {"installing", true}, {"starting", true},
                        {"retrying", true},    {"idle", false},      {"failed", false},
                        {"ready", false},      {"completed", false}, {"updateAvailable", false}};
  for (const auto& c : cases) {
    // A fresh record for each phase. Its readiness is false and the call passes true, so a true
    // afterwards can only come from the call.
    RuntimeBootstrapState record;
    record.phase = c.phase;
    record.message = "m";
    record.core_ready = false;
    mark_runtime_check_started(record, true);
    EXPECT_EQ(record.phase, c.kept ? c.phase : "checking") << c.phase;
    EXPECT_EQ(record.message.has_value(), c.kept) << c.phase;
    EXPECT_TRUE(record.core_ready) << c.phase;
  }
}

// The schedule on a manual clock: the start-up check at once, then every six hours from its end; a
// 14-hour check is followed at once by one check, and the next starts 18 hours after the long one began.
TEST_F(RuntimeStatusChecks, ScheduleKeepsItsGrid) {
  // The checker runs on the runtime's threads while the test thread reads the calls, so both sides
  // take this lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::hours>> calls;
  const auto start = clock_.now();
  RuntimeUpdateCheck checker = [&](std::string trigger) -> async::Task<void> {
    std::lock_guard lock(mutex);
    calls.emplace_back(trigger, std::chrono::duration_cast<std::chrono::hours>(clock_.now() - start));
    // The lock is held during the jump, so the test thread can't see the second call before the
    // clock stands at 20h.
    if (calls.size() == 2) clock_.advance(14h);  // the first scheduled check runs for 14 hours
    co_return;
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return calls.size();
  };
  auto task = async::spawn(runtime_.executor(), [&]() -> async::Task<void> {
    co_await run_runtime_update_schedule(clock_, checker);
  });
  // Waiting for the sleeper as well as the count matters: if the clock moved before the schedule
  // had gone to sleep, the sleep would be reckoned from the later time.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 1 && clock_.sleepers() == 1; }));
  // At 6h the second check starts and moves the clock to 20h. The times 12h and 18h have passed by
  // then and yield one check at 20h, after which the schedule sleeps until 24h.
  clock_.advance(6h);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 3 && clock_.sleepers() == 1; }));
  // The clock is now at 23h, one hour short of the next check, so the count must stay at three.
  clock_.advance(3h);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(count(), 3u) << "no burst of missed checks";
  clock_.advance(1h);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 4 && clock_.sleepers() == 1; }));
  // The schedule is ended from outside and then joined, because it uses the checker, the mutex and
  // the list by reference. After the join the list can be read without the lock.
  task.abort();
  (void)async::block_on(runtime_.executor(), task.join());
  const std::vector<std::pair<std::string, std::chrono::hours>> want = {
      {"startup", 0h}, {"scheduled", 6h}, {"scheduled", 20h}, {"scheduled", 24h}};
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace tarvo::web_api
