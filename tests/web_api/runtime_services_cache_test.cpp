#include "web_api/agent_runtimes/agent_runtime_cache.h"

#include "agent_runtime/agent_runtime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/async/block_on.h"
#include "common/async/idle_release.h"
#include "common/async/manual_clock.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/lead_idle.h"
#include "storage/current_user_storage.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/runs/run_start.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;

// A runtime compared by identity only; the builds of these tests assemble nothing.
std::shared_ptr<agent_runtime::AgentRuntime> marker_runtime() { return std::make_shared<agent_runtime::AgentRuntime>(); }

// Sets up a web API state over a temporary home with nobody signed in. Its builder assembles
// nothing, but counts each build, keeps the last request, and can be held at a gate or made to
// fail.
class RuntimeServicesCache : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    core(*state_).data_home = std::make_shared<const fs::path>(temp_.path());
    core(*state_).user_storage = std::make_shared<storage::CurrentUserStorage>(temp_.path());
    agent_slots(*state_).agent_services = std::make_shared<runtime::agent::AgentServicesSlot>(
        std::make_shared<runtime::agent::AgentRuntimeServices>());
    // Replaces the builder in the state. It is called on a cache miss only, so `builds_` measures
    // misses, not requests.
    agent_slots(*state_).build_agent_runtime =
        [this](AgentRuntimeBuild build) -> async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>> {
      // Counted before the gate, so a test can see that a build has started while it is still
      // held.
      ++builds_;
      last_build_ = build;
      if (gate_) co_await gate_->notified();
      if (!fail_with_.empty()) co_return fail(fail_with_);
      co_return marker_runtime();
    };
  }
  // Asks for a runtime the way a run does and blocks until the answer is there. Concurrent
  // requests therefore cannot use it; those tests spawn tasks instead. A null `account` names no
  // particular account for the run.
  ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>> get(
      std::string conversation, fs::path workspace, bool flag,
      std::shared_ptr<const storage::AccountHandle> account = nullptr) {
    return async::block_on(runtime_.executor(),
                           agent_runtime_services(state_, conversation, workspace, flag, std::move(account)));
  }

  // Declared first and so destroyed last: the folder outlives the runtime and the state that use
  // paths in it.
  testing::TempDir temp_;
  async::Runtime runtime_{test::checked_runtime_options()};
  std::shared_ptr<WebApiState> state_ =
      make_web_api_state(WebApiBootstrap{}, make_host_event_broadcast().first);
  // Atomic because builds raise it on the runtime's executor while the test's thread polls it.
  std::atomic<int> builds_{0};
  AgentRuntimeBuild last_build_;
  // Null lets builds run straight through; when set, each build waits here until it is notified.
  std::shared_ptr<async::Notify> gate_;
  // A non-empty text makes each build end with this error instead of a runtime.
  std::string fail_with_;
};

// Each row starts from an empty cache, builds for `/srv/proj` without the flag, then asks again
// with the row's folder and flag. Separators are normalised in the comparison, letter case is not.
TEST_F(RuntimeServicesCache, KeyTable) {
  struct Row {
    const char* name;
    fs::path workspace;
    bool flag;
    bool hit;
  };
  const Row rows[] = {
      {"same", "/srv/proj", false, true},
      {"trailing separator", "/srv/proj/", false, true},
      {"other separator", "\\srv\\proj", false, true},
      {"doubled separator", "/srv//proj", false, true},
      {"letter case", "/srv/Proj", false, false},
      {"flag", "/srv/proj", true, false},
      {"other folder", "/srv/proj2", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Checks the path comparison on its own against the same expectation, so a failing row shows
    // whether the comparison or the cache went wrong.
    EXPECT_EQ(same_workspace("/srv/proj", row.workspace) && !row.flag, row.hit);
    (void)async::block_on(runtime_.executor(), clear_agent_runtime_cache(state_));
    auto first = get("c1", "/srv/proj", false);
    ASSERT_TRUE(first);
    const int before = builds_;
    auto second = get("c1", row.workspace, row.flag);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second == *first, row.hit);
    // A miss costs exactly one build. For `doubled separator` the difference is 0; for `flag` it
    // is 1, although the folder is the same.
    EXPECT_EQ(builds_ - before, row.hit ? 0 : 1);
  }
  // These describe the build of the table's last row, hence `/srv/proj2`. A row added at the end
  // changes what is expected here.
  EXPECT_EQ(last_build_.conversation_id, "c1");
  ASSERT_EQ(last_build_.authorized_workspaces.size(), 1u);
  EXPECT_EQ(last_build_.authorized_workspaces[0], fs::path("/srv/proj2"));
  EXPECT_TRUE(last_build_.emitter);
  EXPECT_TRUE(last_build_.services);
}

// A run's runtime is its account's: built from that account's handle and services (the current ones are
// nobody's here), never one cached for another account, and nothing is built once that account has left.
TEST_F(RuntimeServicesCache, ARunGetsOnlyARuntimeBuiltForItsOwnAccount) {
  auto& users = core(*state_).user_storage;
  // The two accounts share the first number and differ in the second only, so a cache that
  // compared just the first would hand her runtime to him.
  ASSERT_TRUE(users->activate(12, 345));
  auto hers = users->account_handle();
  auto first = get("c1", "/w", false, hers);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(last_build_.account);
  EXPECT_EQ(last_build_.account->key(), hers->key());
  ASSERT_TRUE(last_build_.services && last_build_.services->account) << "built from her own services";
  EXPECT_EQ(last_build_.services->account->key(), hers->key());
  EXPECT_EQ(builds_, 1);
  // The same account, conversation, folder and flag: a hit, which shows that the account check
  // does not force a rebuild on each request.
  auto again = get("c1", "/w", false, hers);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(builds_, 1);

  // Another account signs in (the cache not emptied yet): its run gets a runtime of its own.
  ASSERT_TRUE(users->activate(12, 346));
  auto his = users->account_handle();
  auto theirs = get("c1", "/w", false, his);
  ASSERT_TRUE(theirs);
  // Only the account differs from the first request, and her runtime is still held by `first`, so
  // the two pointers cannot match by reuse of a freed address.
  EXPECT_NE(*theirs, *first) << "her runtime was handed out for his run";
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(last_build_.account->key(), his->key());

  // Hers has left: nothing is built for it.
  auto refused = get("c2", "/w", false, hers);
  // Conversation `c2` was never cached, so this request would need a build. It is refused before
  // the builder is called, and the count stays at 2.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRunCutByAccountLeavingText);
  EXPECT_EQ(builds_, 2);
}

TEST_F(RuntimeServicesCache, TwoConcurrentFirstRunsBuildOnce) {
  // Holds the first build open long enough for the second request to arrive; without the gate the
  // first could finish early and the second would be a plain cache hit.
  gate_ = std::make_shared<async::Notify>();
  std::shared_ptr<agent_runtime::AgentRuntime> results[2];
  async::TaskHandle tasks[2];
  for (int i = 0; i < 2; ++i) {
    tasks[i] = async::spawn(runtime_.executor(), [this, &results, i]() -> async::Task<void> {
      auto got = co_await agent_runtime_services(state_, "c1", "/w", false);
      if (got) results[i] = *got;
    });
  }
  // `waiting_for_builds` counts the caller that started the build as well as the one that joined
  // it, hence 2 waiting on 1 build.
  ASSERT_TRUE(test::wait_until([&] {
    return builds_ == 1 && agent_slots(*state_).agent_runtime_cache->waiting_for_builds == 2;
  })) << "the second run did not wait behind the first build";
  gate_->notify_one();
  // The results are read only after both tasks are joined, so neither is still being written.
  for (auto& t : tasks) ASSERT_TRUE(async::block_on(runtime_.executor(), t.join()));
  EXPECT_EQ(builds_, 1);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(RuntimeServicesCache, FailedBuildCachesNothingAndReplacedRuntimesStayWithTheirHolders) {
  fail_with_ = "not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT";
  auto failed = get("c1", "/w", false);
  ASSERT_FALSE(failed);
  // The builder's plain error text reaches the caller as an unprocessable `ApiError`, with the
  // wording unchanged.
  EXPECT_EQ(failed.error(), ApiError::unprocessable(fail_with_));
  EXPECT_TRUE(agent_slots(*state_).agent_runtime_cache->entries.empty());

  fail_with_.clear();
  auto held = get("c1", "/w", false);
  ASSERT_TRUE(held);
  // The conversation is the same but the flag differs, so the new runtime takes the place of the
  // old one in the map.
  auto replaced = get("c1", "/w", true);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*held, *replaced);
  // A count of 1 means that `held` is the sole owner, so the cache has let go of the runtime
  // without destroying it under its holder.
  EXPECT_EQ(held->use_count(), 1);  // out of the map, still usable by its holder
  // One failed build, one for `held` and one for `replaced`: a failure is counted but leaves
  // nothing to reuse.
  EXPECT_EQ(builds_, 3);

  (void)async::block_on(runtime_.executor(), clear_agent_runtime_cache(state_));
  EXPECT_TRUE(agent_slots(*state_).agent_runtime_cache->entries.empty());
  EXPECT_EQ(replaced->use_count(), 1);
  // The same key as `replaced`, which is still alive. Clearing the cache is therefore enough to
  // force a fourth build, whoever holds the old runtime.
  ASSERT_TRUE(get("c1", "/w", true));
  EXPECT_EQ(builds_, 4);
}

TEST_F(RuntimeServicesCache, ResetSwapsInFreshServicesWithTheWakeInstalled) {
  auto before = current_agent_services(*state_);
  (void)async::block_on(runtime_.executor(), reset_agent_runtime_services(state_));
  auto after = current_agent_services(*state_);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The supervisor belongs to the services object, so a reset has to give the new one its wake
  // function too; without it an idle lead could not be woken.
  ASSERT_TRUE(after->lead_idle_supervisor);
  EXPECT_TRUE(after->lead_idle_supervisor->has_wake_fn());
}

TEST_F(RuntimeServicesCache, PoisonedServicesSlotIsFatalAndNeverAnswered) {
  // An exception thrown while the slot is being replaced leaves it poisoned, and later use of the
  // slot fails instead of reading a half-made value.
  EXPECT_THROW(agent_slots(*state_).agent_services->replace_with(
                   []() -> std::shared_ptr<const runtime::agent::AgentRuntimeServices> {
                     throw std::runtime_error("half-way");
                   }),
               std::runtime_error);
  auto run = [this]() -> async::Task<Status> {
    // The request runs in a task of its own, so that its exception ends that task and comes back
    // from `join` as an error status the test can read.
    co_return co_await async::spawn(runtime_.executor(), [this]() -> async::Task<void> {
      (void)co_await agent_runtime_services(state_, "c1", "/w", false);
    }).join();
  };
  auto ended = async::block_on(runtime_.executor(), run());
  ASSERT_FALSE(ended);
  // The prefix comes from the failed task and the rest is the exception's message. No `ApiError`
  // is produced, so a caller never gets this as an ordinary answer.
  EXPECT_EQ(ended.error().message(), "task failed: agent runtime services lock poisoned");
  EXPECT_EQ(builds_, 0);
}

TEST_F(RuntimeServicesCache, RealBuildWithNobodySignedInIsRefusedAndNotCached) {
  // Swaps the fixture's builder for the real one, so `builds_` says nothing in this test; the
  // error and the empty cache are what count.
  agent_slots(*state_).build_agent_runtime = default_agent_runtime_builder();
  auto got = get("c1", temp_.path() / "work", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            ApiError::unprocessable(
                "not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT"));
  EXPECT_TRUE(agent_slots(*state_).agent_runtime_cache->entries.empty());
}

// The same call is made before and after an account is activated: first it gives a 422 error, then
// a context whose folder is built from both account numbers, `t_3__u_4` for 3 and 4.
TEST_F(RuntimeServicesCache, ImChannelsContextNeedsASignedInUser) {
  auto signed_out = im_channels_context(*state_);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), ApiError::unprocessable("未登录"));
  EXPECT_EQ(signed_out.error().http_status(), 422);
  ASSERT_TRUE(core(*state_).user_storage->activate(3, 4));
  auto signed_in = im_channels_context(*state_);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->channels_dir, temp_.path() / "users" / "t_3__u_4" / "channels");
}

// Adds a clock moved by hand and an idle time of one minute, so eviction can be tested without
// real waiting.
class RuntimeCacheIdle : public RuntimeServicesCache {
 protected:
  void SetUp() override {
    // Must come first: it prepares the state whose cache is adjusted on the next lines.
    RuntimeServicesCache::SetUp();
    cache().clock = &clock_;
    cache().idle_after = std::chrono::minutes(1);
  }
  AgentRuntimeCache& cache() { return *agent_slots(*state_).agent_runtime_cache; }
  // Runs one eviction pass and returns how many runtimes it removed.
  std::size_t evict() { return async::block_on(runtime_.executor(), evict_idle_agent_runtimes(state_)); }
  async::ManualClock clock_;
};

// Three conversations' first runs build side by side (each build waits at the gate until all three have
// started), and a second caller of one of them waits for that build instead of starting its own.
TEST_F(RuntimeCacheIdle, DifferentConversationsBuildAtTheSameTimeOneBuildEach) {
  gate_ = std::make_shared<async::Notify>();
  const std::vector<std::string> callers = {"c1", "c2", "c3", "c1"};
  // Sized before the tasks start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<agent_runtime::AgentRuntime>> results(callers.size());
  std::vector<async::TaskHandle> tasks;
  for (std::size_t i = 0; i < callers.size(); ++i)
    tasks.push_back(async::spawn(runtime_.executor(), [this, &results, &callers, i]() -> async::Task<void> {
      auto got = co_await agent_runtime_services(state_, callers[i], "/w", false);
      if (got) results[i] = *got;
    }));
  // Three builds for four callers: the fourth repeats `c1` and joins that build. If builds ran one
  // after another, the count would stay at 1 behind the gate and this wait would fail.
  ASSERT_TRUE(test::wait_until([&] { return builds_ == 3 && cache().waiting_for_builds == 4; }))
      << "the builds did not run at the same time (builds=" << builds_ << ")";
  for (int i = 0; i < 3; ++i) gate_->notify_one();
  for (auto& t : tasks) ASSERT_TRUE(async::block_on(runtime_.executor(), t.join()));
  EXPECT_EQ(builds_, 3);
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_EQ(results[0], results[3]);
  EXPECT_NE(results[0], results[1]);
  EXPECT_EQ(cache().entries.size(), 3u);
}

TEST_F(RuntimeCacheIdle, ARuntimeNothingUsesGoesAfterTheIdleTimeAndIsRebuiltOnDemand) {
  // Each row names one reason a runtime may stay. Only the row with none of them expects it to go.
  struct Case {
    const char* name;
    bool held_by_a_caller;
    bool active_run;
    bool used_again_at_50s;
    bool goes;
  };
  const Case cases[] = {{"unused", false, false, false, true},
                        {"a turn still holds it", true, false, false, false},
                        {"its run is active", false, true, false, false},
                        {"used again before the idle time", false, false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)async::block_on(runtime_.executor(), clear_agent_runtime_cache(state_));
    // An active run left from the row before would keep this row's runtime in the cache.
    agent_slots(*state_).active_runs->runs.clear();
    auto first = get("c1", "/w", false);
    ASSERT_TRUE(first);
    std::shared_ptr<agent_runtime::AgentRuntime> holder = c.held_by_a_caller ? *first : nullptr;
    // Overwrites the result to drop its reference. Otherwise the test itself would hold the
    // runtime in each row and nothing would be evicted.
    first = tl::unexpected(ApiError::unprocessable("dropped"));
    if (c.active_run) agent_slots(*state_).active_runs->runs["c1"] = "r1";
    const int built = builds_;

    clock_.advance(std::chrono::seconds(50));
    EXPECT_EQ(evict(), 0u) << "went before its idle time";
    if (c.used_again_at_50s) {
      // Taken and dropped at once, so what keeps the runtime is the fresh time of use, not a
      // reference: at 61 seconds it has been idle for just 11.
      ASSERT_TRUE(get("c1", "/w", false));
    }
    // 50 + 11 = 61 seconds since the first request, just past the one-minute limit.
    clock_.advance(std::chrono::seconds(11));
    EXPECT_EQ(evict(), c.goes ? 1u : 0u);
    EXPECT_EQ(cache().entries.contains("c1"), !c.goes);

    auto again = get("c1", "/w", false);
    ASSERT_TRUE(again);
    EXPECT_EQ(builds_ - built, c.goes ? 1 : 0) << "rebuilt on demand only after it went";
    if (holder) {
      // A runtime kept because a caller holds it must also be the one handed out next, not merely
      // stay in the map.
      EXPECT_EQ(*again, holder);
    }
  }
}

// Runtimes that go while the server is quiet are given back with its idle release at once; while requests
// still come, the release waits for the quiet time after the last one.
TEST_F(RuntimeCacheIdle, RuntimesReleasedOnAQuietServerGoBackWithItsIdleReleaseAtOnce) {
  struct Case {
    const char* name;
    bool request_just_before;
    int released_at_eviction;
    int released_after_quiet;
  };
  const Case cases[] = {{"quiet server", false, 1, 1}, {"a request just before", true, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shares the cache's clock, so one advance moves both the runtime's idle time and the
    // two-second quiet time.
    auto idle = std::make_shared<async::IdleRelease>(
        async::IdleRelease::Options{.quiet_after = std::chrono::seconds(2), .clock = &clock_});
    std::atomic<int> released{0};
    idle->add_step([&] { ++released; });
    cache().idle_release = idle;
    ASSERT_TRUE(get("c1", "/w", false));
    idle->touch();  // the run's requests
    (void)async::block_on(runtime_.executor(), idle->look());
    // 61 seconds passes both limits, the runtime's minute and the quiet time since the last
    // `touch`.
    clock_.advance(std::chrono::seconds(61));
    if (c.request_just_before) {
      // A new request restarts the quiet time, so the eviction that follows finds the server busy
      // and must leave the release for later.
      idle->touch();
      (void)async::block_on(runtime_.executor(), idle->look());
    }
    EXPECT_EQ(evict(), 1u);
    EXPECT_EQ(released.load(), c.released_at_eviction);
    clock_.advance(std::chrono::seconds(2));
    (void)async::block_on(runtime_.executor(), idle->look());
    // In the quiet row the release already happened at the eviction, and this second look must not
    // run the step again. In the other row it runs here for the first time.
    EXPECT_EQ(released.load(), c.released_after_quiet) << "released once, after the quiet time";
    // Detaches this row's release, whose step refers to the local counter, before the counter goes
    // out of scope.
    cache().idle_release.reset();
  }
}

}  // namespace
}  // namespace tarvo::web_api
