// Execution leases against the loopback cloud: the markers and preferences that decide whether a lease is
// asked for, the acquire body and the answers' outcomes, the account checks, and the heartbeat on a manual
// clock with the refusals that end a lease, its completion and its release on drop.
#include "server/projects/execution_lease.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_cycle.h"
#include "server/cloud_sync/sync_preferences.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/wait.h"

namespace tarvo::server::projects {
namespace {

namespace cs = cloud_storage;
namespace fs = std::filesystem;
using nlohmann::json;
using LeaseAnswer = test::CloudFixture::LeaseAnswer;

// Stands in for the consent question, so it adds nothing to the requests the tests count. The hook
// runs before the answer is given, which lets a test change the account in the middle of an
// acquire.
class ScriptedConsent final : public cloud_sync::ConsentStatusSource {
 public:
  json answer{{"status", "accepted"}};
  std::function<void()> while_asked;
  async::Task<cs::CloudResult<json>> consent_status(cs::CloudStorageSession) override {
    // Unset by default, and calling an empty std::function would throw.
    if (while_asked) while_asked();
    co_return answer;
  }
};

std::string error_body(const std::string& code) {
  return json{{"error", {{"code", code}, {"message", code}}}}.dump();
}

// Puts a signed-in cloud session, an activated user folder and a hand-moved clock together. Where
// a lease is expected, local preferences or a marker, the consent and the cloud's preferences must
// all let the request through, and each test sets up the ones it needs.
class LeaseTest : public cs::testing::CloudStorageTest {
 protected:
  void SetUp() override {
    CloudStorageTest::SetUp();
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    // Activated for the same tenant and user as the login, so the account checks of an acquire
    // pass until a test switches it.
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
    root_ = storage_->paths()->user_root;
  }
  // A lease's heartbeat is aborted with the lease but ends on the runtime's threads: the runtime must not
  // stop before it has left the clock, or its frame is left suspended.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([&] { return clock_.sleepers() == 0; })) << "a heartbeat outlived its lease";
    storage_->deactivate();
    CloudStorageTest::TearDown();
  }
  // Writes the local preferences file and sends nothing.
  void prefer_locally(const std::string& mode, std::vector<std::string> types) {
    ASSERT_TRUE(
        cloud_sync::save_cloud_sync_preferences(root_, json{{"mode", mode}, {"selectedTypes", types}}));
  }
  // Goes through the real request path to the loopback cloud, so this PUT is also among the
  // recorded storage requests.
  void prefer_in_cloud(std::vector<std::string> types) {
    auto put = run(cs::send_cloud_storage_request(session_, net::HttpMethod::put, "preferences",
                                                  json{{"mode", "automatic"}, {"selectedTypes", types}}));
    ASSERT_TRUE(put) << put.error().text();
  }
  // An empty file is enough: what counts is that the marker exists.
  void mark(const fs::path& marker) {
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "";
  }
  // Copies timing_ with its pointer to clock_, so every lease made from it sleeps on the test's
  // clock. No scheduled time is set unless a test adds one.
  LeaseRequest request(std::string type = "employee", std::string id = "e1") {
    return LeaseRequest{std::move(type), std::move(id), std::nullopt, auth_, storage_, consent_, timing_};
  }
  Result<ExecutionLeaseOutcome> acquire(LeaseRequest r) { return run(acquire_execution_lease(std::move(r))); }
  // Matches against method and target together, so a needle starting with "GET " leaves out the
  // PUTs of prefer_in_cloud.
  std::size_t storage_request_count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : storage_requests())
      if ((r.method + " " + r.target).find(needle) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<storage::CurrentUserStorage> storage_;
  std::shared_ptr<ScriptedConsent> consent_ = std::make_shared<ScriptedConsent>();
  async::ManualClock clock_;
  // A renewal is due every 30 seconds and may take 10. The bodies below ask for 120 seconds, which
  // is four periods.
  LeaseTiming timing_{std::chrono::seconds(30), std::chrono::seconds(10), &clock_};
  fs::path root_;
};

using ExecutionLeaseAcquire = LeaseTest;

TEST_F(ExecutionLeaseAcquire, DecidedLocallyWithoutTheNetwork) {
  struct Row {
    const char* what;
    bool local_marker, managed_marker;
    // Empty means that no preferences file exists, which is a different case from a file with mode
    // "off".
    std::optional<std::pair<std::string, std::vector<std::string>>> local_preferences;
    std::string type;
  };
  const Row rows[] = {
      {"both markers: the local one wins", true, true, std::nullopt, "employee"},
      {"local marker beside selecting preferences", true, false,
       std::pair{"automatic", std::vector<std::string>{"employee"}}, "employee"},
      {"no preferences file, not managed", false, false, std::nullopt, "employee"},
      {"local mode off", false, false, std::pair{"off", std::vector<std::string>{"employee"}}, "employee"},
      {"a schedule needs schedule selected", false, false,
       std::pair{"automatic", std::vector<std::string>{"employee"}}, "schedule"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one user folder, and a marker or preferences file left over from one row
    // would decide the next.
    fs::remove_all(root_ / "cloud-storage");
    if (row.local_marker) mark(cloud_sync::local_execution_marker_path(root_, row.type, "e1"));
    if (row.managed_marker) mark(cloud_sync::managed_execution_marker_path(root_, row.type, "e1"));
    if (row.local_preferences) prefer_locally(row.local_preferences->first, row.local_preferences->second);
    const std::size_t before = storage_requests().size();
    auto outcome = acquire(request(row.type));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // Not needing a lease is a success with its own kind, so the caller can go on without one.
    EXPECT_EQ(outcome->kind, ExecutionLeaseKind::NotRequired);
    EXPECT_EQ(storage_requests().size(), before);
  }
  EXPECT_TRUE(cloud_->execution_lease_bodies().empty());
}

TEST_F(ExecutionLeaseAcquire, UnsafeIdRefusedBeforeAnything) {
  // The id becomes part of the marker paths, so one that could climb out of their folder is
  // refused before any request goes out.
  auto outcome = acquire(request("employee", "../x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "云端记录 ID 不安全");
  EXPECT_TRUE(storage_requests().empty());
}

TEST_F(ExecutionLeaseAcquire, ConsentAndCloudPreferences) {
  struct Row {
    const char* what;
    bool managed;
    std::string consent;
    std::vector<std::string> cloud_types;
    std::optional<std::string> error;  // none: NotRequired
  };
  // The same obstacle has two results. Without the managed marker the work may run with no lease;
  // with it, the acquire fails with a text that names the reason.
  const Row rows[] = {
      {"declined consent, not managed", false, "declined", {"employee"}, std::nullopt},
      {"declined consent, managed", true, "declined", {"employee"}, std::string(kManagedConsentText)},
      {"cloud does not select it, not managed", false, "accepted", {"skill"}, std::nullopt},
      {"cloud does not select it, managed", true, "accepted", {"skill"}, std::string(kManagedCategoryText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root_ / "cloud-storage");
    // Either one gets past the local decision. With neither marker nor selecting preferences the
    // acquire would end as NotRequired at once and would not reach the consent or the cloud's
    // preferences.
    if (row.managed)
      mark(cloud_sync::managed_execution_marker_path(root_, "employee", "e1"));
    else
      prefer_locally("automatic", {"employee"});
    prefer_in_cloud(row.cloud_types);
    consent_->answer = json{{"status", row.consent}};
    auto outcome = acquire(request());
    if (row.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), *row.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().full_text();
      EXPECT_EQ(outcome->kind, ExecutionLeaseKind::NotRequired);
    }
    // Whatever the result, the refusal comes before the cloud is asked for a lease.
    EXPECT_TRUE(cloud_->execution_lease_bodies().empty());
  }
  // The cloud's preferences were stored locally on the way.
  EXPECT_EQ(cloud_sync::parse_sync_preferences(root_)->selected_types, std::vector<std::string>{"skill"});
}

TEST_F(ExecutionLeaseAcquire, BodyAndAnswers) {
  // Local and cloud preferences both select the type, so each row gets as far as the acquire
  // request.
  prefer_locally("automatic", {"employee"});
  prefer_in_cloud({"employee"});
  struct Row {
    const char* what;
    LeaseAnswer answer;
    std::optional<ExecutionLeaseKind> kind;
    std::string error;
  };
  // Two rows answer 409, and the code in the body tells "held" from a plain failure. A success
  // without a token is an error too, since the lease could be neither renewed nor released. Other
  // failures name the type and id of the resource.
  const Row rows[] = {
      {"a token", {200, R"({"data":{"leaseToken":"tok"}})"}, ExecutionLeaseKind::Acquired, ""},
      {"already completed beats a token",
       {200, R"({"data":{"alreadyCompleted":true,"leaseToken":"t"}})"},
       ExecutionLeaseKind::AlreadyCompleted,
       ""},
      {"held elsewhere", {409, error_body("execution_lease_held")}, ExecutionLeaseKind::Held, ""},
      {"clock too far off",
       {400, error_body("scheduled_time_too_far")},
       ExecutionLeaseKind::ScheduledTimeTooFar,
       ""},
      {"no token", {200, R"({"data":{"accepted":true}})"}, std::nullopt, "执行租约缺少 token"},
      {"not an object", {200, R"({"data":[1]})"}, std::nullopt, "执行租约缺少 token"},
      {"another refusal", {409, error_body("other")}, std::nullopt, "employee e1 执行租约请求失败"},
      {"a server error", {500, error_body("boom")}, std::nullopt, "employee e1 执行租约请求失败"},
  };
  // Held to the end, so no release comes between the scripted answers.
  std::vector<std::shared_ptr<ExecutionLease>> held;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cloud_->queue_lease_answers({row.answer});
    auto outcome = acquire(request());
    if (row.kind) {
      ASSERT_TRUE(outcome) << outcome.error().full_text();
      EXPECT_EQ(outcome->kind, *row.kind);
      // A lease object exists exactly when the kind is Acquired; the other kinds carry a null
      // pointer.
      EXPECT_EQ(outcome->lease != nullptr, *row.kind == ExecutionLeaseKind::Acquired);
      held.push_back(outcome->lease);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), row.error);
    }
  }
  const auto bodies = cloud_->execution_lease_bodies();
  ASSERT_FALSE(bodies.empty());
  // Without a scheduled time the field is sent as null and "transfer" is true; further down, a
  // scheduled time turns "transfer" to false.
  EXPECT_EQ(bodies.front(), json::parse(R"({"resourceType":"employee","resourceId":"e1","ttlSeconds":120,)"
                                        R"("scheduledFor":null,"transfer":true})"));

  // This answer creates no lease, so no release follows and the last recorded body is still the
  // acquire.
  cloud_->queue_lease_answers({{200, R"({"data":{"alreadyCompleted":true}})"}});
  auto r = request();
  r.scheduled_for = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(120);
  ASSERT_TRUE(acquire(std::move(r)));
  const json last = cloud_->execution_lease_bodies().back();
  // The 120 milliseconds are written with three digits and the offset as "+00:00".
  EXPECT_EQ(last["scheduledFor"], "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(last["transfer"], false);
}

TEST_F(ExecutionLeaseAcquire, AccountSwitchedDuringTheChecks) {
  prefer_locally("automatic", {"employee"});
  prefer_in_cloud({"employee"});
  // While the consent is asked.
  consent_->while_asked = [&] {
    // The same user is activated again and the acquire still fails. The check therefore notices a
    // new activation, not just a different user id.
    storage_->deactivate();
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
  };
  auto during_consent = acquire(request());
  ASSERT_FALSE(during_consent);
  EXPECT_EQ(during_consent.error().message(), kLeaseAccountChangedText);
  // Cleared so that the second half switches the account only at the point it picks itself.
  consent_->while_asked = nullptr;

  // While the cloud's preferences are on their way: nothing of them is stored for the new generation.
  const std::size_t asked = storage_request_count("GET /v1/cloud-storage/preferences");
  // The third value holds the answer back until release_lease_hold, and the last one ties it to
  // the preferences request. The extra type "x" would show up in the local file if the answer were
  // stored.
  cloud_->queue_lease_answers(
      {{200, R"({"data":{"mode":"automatic","selectedTypes":["employee","x"]}})", true, "preferences"}});
  // Runs on a second thread because acquire blocks until the held answer is let go, and this
  // thread has to switch the account meanwhile.
  auto pending = std::async(std::launch::async, [&] { return acquire(request()); });
  // The switch must come after the request has gone out and before its answer, or another check
  // would catch it.
  ASSERT_TRUE(
      test::wait_until([&] { return storage_request_count("GET /v1/cloud-storage/preferences") > asked; }));
  storage_->deactivate();
  ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
  cloud_->release_lease_hold();
  auto during_store = pending.get();
  ASSERT_FALSE(during_store);
  EXPECT_EQ(during_store.error().message(), kLeaseAccountChangedText);
  EXPECT_EQ(cloud_sync::parse_sync_preferences(root_)->selected_types, std::vector<std::string>{"employee"});
  EXPECT_TRUE(cloud_->execution_lease_bodies().empty());
}

// Allows every acquire to reach the cloud, then steps the heartbeat one tick at a time. The
// heartbeat runs on other threads, so each move of the clock has to wait until it is asleep again.
class LeaseHeartbeat : public LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    prefer_locally("automatic", {"employee"});
    prefer_in_cloud({"employee"});
  }
  std::shared_ptr<ExecutionLease> acquired() {
    // The clock does not move during the acquire, so this is also the time of the grant.
    start_ = clock_.now();
    cloud_->queue_lease_answers({{200, R"({"data":{"leaseToken":"tok"}})"}});
    auto outcome = acquire(request());
    // EXPECT, since ASSERT cannot be used in a function that returns a value; callers check the
    // pointer.
    EXPECT_TRUE(outcome && outcome->kind == ExecutionLeaseKind::Acquired);
    return outcome ? outcome->lease : nullptr;
  }
  // The heartbeat waits for its tick n (n periods after the grant).
  void wait_tick(int n) {
    const auto due = start_ + n * timing_.period;
    // Moving the clock before the heartbeat sleeps could pass a tick nobody is waiting for. Tick
    // 3, for example, is due 90 seconds after the start.
    ASSERT_TRUE(test::wait_until([&] { return clock_.next_deadline() == due; })) << "tick " << n;
  }
  // Lets renewal n go out, answered as scripted.
  void renew(int n, LeaseAnswer answer) {
    wait_tick(n);
    const std::size_t before = cloud_->execution_lease_bodies().size();
    // Queued before the clock moves, so the renewal cannot overtake its scripted answer.
    cloud_->queue_lease_answers({std::move(answer)});
    clock_.advance(timing_.period);
    // Shows only that the request arrived. The lease may not have handled the answer yet, so a
    // caller must wait for lost() or for the next tick before judging it.
    ASSERT_TRUE(cloud_->wait_for_lease_requests(before + 1));
  }
  async::Clock::MonoTime start_;
};

TEST_F(LeaseHeartbeat, RefusalsThatEndTheLease) {
  struct Row {
    int status;
    std::string code;
    bool ends;
  };
  // Status and code must fit together: "execution_lease_held" ends the lease with 409 but not with
  // 400, and "device_revoked" with 403 but not with 409. Any other refusal here is one ordinary
  // failure, which the lease survives.
  const Row rows[] = {
      {409, "execution_lease_held", true},
      {403, "device_revoked", true},
      {403, "device_mismatch", true},
      {403, "device_required", true},
      {403, "sync_not_enabled", true},
      {403, "legal_consent_required", true},
      {403, "legal_requirement_not_accepted", true},
      {403, "application_legal_requirement_not_satisfied", true},
      {400, "execution_lease_held", false},
      {409, "device_revoked", false},
      {403, "other", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.code);
    auto lease = acquired();
    ASSERT_TRUE(lease);
    // A successful renewal first, so the one refusal that follows is all that can end the lease.
    renew(1, {200, R"({"data":{}})"});
    renew(2, {row.status, error_body(row.code)});
    if (row.ends) {
      ASSERT_TRUE(test::wait_until([&] { return lease->lost(); }));
    } else {
      // Reaching tick 3 proves that the answer to renewal 2 was handled; checked earlier, lost()
      // could be false simply because nothing had happened yet.
      wait_tick(3);
      EXPECT_FALSE(lease->lost());
    }
    // The renewal body.
    EXPECT_EQ(
        cloud_->execution_lease_bodies().back(),
        json::parse(R"({"resourceType":"employee","resourceId":"e1","leaseToken":"tok","ttlSeconds":120})"));
    const std::size_t before = cloud_->execution_lease_bodies().size();
    // Dropping the lease sends the release by itself, and it does so for a lost lease as well as
    // for one still held.
    lease.reset();
    ASSERT_TRUE(cloud_->wait_for_lease_requests(before + 1));
    const json release = cloud_->execution_lease_bodies().back();
    EXPECT_EQ(release["completed"], false);
    EXPECT_EQ(release["release"], true);
  }
}

TEST_F(LeaseHeartbeat, ConsecutiveFailuresOnAManualClock) {
  auto lease = acquired();
  ASSERT_TRUE(lease);
  // 29 s in nothing has gone out.
  wait_tick(1);
  clock_.advance(std::chrono::seconds(29));
  // The one body is the acquire. The renewal goes out with the 30th second, as the second body.
  EXPECT_EQ(cloud_->execution_lease_bodies().size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(cloud_->wait_for_lease_requests(2));
  // Two failures, a success, two failures: still held.
  const LeaseAnswer failure{500, error_body("boom")};
  // The failures in a row count 1, 2, back to 0 with the success, then 1, 2. Four failures in
  // total do not end the lease, because the limit is three without a success between them.
  renew(2, failure);
  renew(3, failure);
  renew(4, {200, R"({"data":{}})"});
  renew(5, failure);
  renew(6, failure);
  wait_tick(7);
  EXPECT_FALSE(lease->lost());
  // A renewal held past the limit is a timeout and the third failure in a row.
  wait_tick(7);
  // The answer is a success but is held back, so the timeout alone makes this renewal fail.
  cloud_->queue_lease_answers({{200, R"({"data":{}})", true}});
  clock_.advance(timing_.period);
  // One acquire and seven renewals.
  ASSERT_TRUE(cloud_->wait_for_lease_requests(8));
  // The heartbeat now sleeps until the limit, 210 + 10 = 220 seconds after the start. The clock
  // may move on only once that deadline is set.
  ASSERT_TRUE(test::wait_until(
      [&] { return clock_.next_deadline() == start_ + 7 * timing_.period + timing_.renewal_limit; }));
  clock_.advance(timing_.renewal_limit);
  ASSERT_TRUE(test::wait_until([&] { return lease->lost(); }));
  // Returns because the lease is lost; on a lease still held this would block.
  run(wait_lease_stop_signal(lease));
  // Let go only after the loss, so the success could not arrive in time to reset the count.
  cloud_->release_lease_hold();

  // Completion after the loss sends nothing; the drop sends one release that says no completion ran.
  EXPECT_TRUE(run(complete_execution_lease(lease)));
  EXPECT_EQ(cloud_->execution_lease_bodies().size(), 8u);
  lease.reset();
  ASSERT_TRUE(cloud_->wait_for_lease_requests(9));
  const json release = cloud_->execution_lease_bodies().back();
  EXPECT_EQ(release, json::parse(R"({"resourceType":"employee","resourceId":"e1","leaseToken":"tok",)"
                                 R"("completed":false,"release":true})"));
}

TEST_F(LeaseHeartbeat, ThreeServerErrorsLoseTheLease) {
  auto lease = acquired();
  ASSERT_TRUE(lease);
  const LeaseAnswer failure{500, error_body("boom")};
  // With no success in between, the third failure ends the lease 90 seconds after the grant.
  renew(1, failure);
  renew(2, failure);
  EXPECT_FALSE(lease->lost());
  // Waits for tick 3 first, which also shows that the heartbeat was still running after two
  // failures.
  renew(3, failure);
  ASSERT_TRUE(test::wait_until([&] { return lease->lost(); }));
}

TEST_F(LeaseHeartbeat, CompletionStopsTheHeartbeatFirst) {
  auto lease = acquired();
  ASSERT_TRUE(lease);
  // Makes sure the heartbeat is asleep before tick 1, so there is something for the completion to
  // stop.
  wait_tick(1);
  cloud_->queue_lease_answers({{200, R"({"data":{}})"}});
  ASSERT_TRUE(run(complete_execution_lease(lease)));
  // The heartbeat is gone: its stop signal completes, and no renewal follows the completion.
  run(wait_lease_stop_signal(lease));
  // Moves to the time when renewal 1 would have been due.
  clock_.advance(timing_.period);
  const auto bodies = cloud_->execution_lease_bodies();
  // The acquire and the completion. One request both reports the work as done and releases the
  // lease.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies.back(), json::parse(R"({"resourceType":"employee","resourceId":"e1","leaseToken":"tok",)"
                                       R"("completed":true,"release":true})"));
}

}  // namespace
}  // namespace tarvo::server::projects
