// The idle release on the manual clock: once per quiet spell, after the quiet time since the last request,
// never while the busy check says work runs, again when something freed much, and its steps in order.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/idle_release.h"
#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

struct Steps {
  std::mutex m;
  std::vector<std::string> ran;
  void add(const std::string& name) {
    std::lock_guard lock(m);
    ran.push_back(name);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return std::exchange(ran, {});
  }
};

TEST(Async, RuntimeIdleReleaseRunsOncePerQuietSpellAfterTheQuietTime) {
  TestRuntime t(1);
  ManualClock clock;
  IdleRelease idle({.quiet_after = 2s, .clock = &clock});
  Steps steps;
  std::atomic<bool> busy{false};
  idle.add_step([&] { steps.add("caches"); });
  idle.add_step([] { throw std::runtime_error("a failed step"); });
  idle.add_step([&] { steps.add("trim"); });
  idle.set_busy_check([&]() -> Task<bool> { co_return busy.load(); });

  struct Step {
    const char* what;
    std::function<void()> act;
    bool released;
  };
  const std::vector<Step> table{
      {"a fresh server idles without a release", [&] { clock.advance(10s); }, false},
      {"a request: the quiet spell starts", [&] { idle.touch(); }, false},
      {"short of the quiet time", [&] { clock.advance(1900ms); }, false},
      {"the quiet time reached", [&] { clock.advance(100ms); }, true},
      {"still quiet: nothing more to give back", [&] { clock.advance(10s); }, false},
      {"runtimes freed: released again at once", [&] { idle.request(); }, true},
      {"a request", [&] { idle.touch(); }, false},
      {"another before the quiet time", [&] { clock.advance(1500ms), idle.touch(); }, false},
      {"quiet counted from the later request", [&] { clock.advance(1500ms); }, false},
      {"its quiet time reached", [&] { clock.advance(500ms); }, true},
      {"a run streams after a request", [&] { idle.touch(), busy = true; }, false},
      {"the run still streams after the quiet time", [&] { clock.advance(3s); }, false},
      {"the run ends: quiet counted from its end", [&] { busy = false, clock.advance(1s); }, false},
      {"quiet for the time since the run", [&] { clock.advance(1s); }, true},
  };
  std::size_t releases = 0;
  for (const auto& step : table) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(t.run(idle.look()), step.released);
    if (step.released) {
      ++releases;
      // Every step ran in order; the one that threw stopped neither the next nor the release.
      EXPECT_EQ(steps.taken(), (std::vector<std::string>{"caches", "trim"}));
    } else {
      EXPECT_TRUE(steps.taken().empty());
    }
    EXPECT_EQ(idle.releases(), releases);
  }
}

TEST(Async, RuntimeIdleReleaseLoopReleasesOnceTheRequestsStop) {
  TestRuntime t(1);
  ManualClock clock;
  IdleRelease idle({.quiet_after = 2s, .clock = &clock});
  std::atomic<int> ran{0};
  idle.add_step([&] { ++ran; });
  auto loop = spawn(t.rt.executor(), idle.run());
  // Requests every quarter second keep it from releasing however long they go on.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    idle.touch();
    clock.advance(500ms);
  }
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(ran.load(), 0);
  // Then quiet: released within the quiet time and a look, and only once.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && (i < 6 || idle.releases() == 1); }));
    clock.advance(500ms);
  }
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(idle.releases(), 1u);
  loop.abort();
  (void)t.run(loop.join());
}

}  // namespace
}  // namespace tarvo::async
