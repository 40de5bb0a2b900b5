// select over several awaitables, biased and random.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/cancelled.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

Task<int> ready(int v) { co_return v; }
Task<std::string> late(Duration d, std::string v) {
  co_await sleep_for(d);  // a real timer: the branch the select races
  co_return v;
}
Task<int> failing() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

TEST(Async, SelectBiasedPrefersTheFirstReadyBranchAlways) {
  TestRuntime t(4);
  for (int i = 0; i < 100; ++i) {
    auto r = t.run(select_biased(ready(1), ready(2), ready(3)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 1);
  }
}

TEST(Async, SelectRandomGivesEveryReadyBranchAChance) {
  TestRuntime t(4);
  std::set<std::size_t> winners;
  for (int i = 0; i < 200 && winners.size() < 3; ++i) {
    auto r = t.run(select_random(ready(1), ready(2), ready(3)));
    winners.insert(r.index());
    EXPECT_EQ(std::visit([](int v) { return v; }, r), static_cast<int>(r.index()) + 1);
  }
  EXPECT_EQ(winners.size(), 3u);
}

TEST(Async, SelectTakesTheFirstToFinishAndAbortsTheRest) {
  TestRuntime t(2);
  struct Case {
    std::string name;
    bool random;
  };
  for (const auto& c : {Case{"biased", false}, Case{"random", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(4);
    CancelToken never;
    // The hour-long branch is far beyond the suite's timeout: returning at all shows the select did not
    // wait for its loser (no wall-clock bound needed).
    auto r = c.random
                 ? t.run(select_random(rx.receive(), cancelled(never), late(5ms, "timer"), late(1h, "slow")))
                 : t.run(select_biased(rx.receive(), cancelled(never), late(5ms, "timer"), late(1h, "slow")));
    ASSERT_EQ(r.index(), 2u);
    EXPECT_EQ(std::get<2>(r), "timer");
    // The aborted receive took nothing and left no waiter behind.
    ASSERT_TRUE(tx.try_send(9));
    EXPECT_EQ(t.run(rx.receive()), 9);
  }
}

TEST(Async, SelectRethrowsTheWinnersExceptionAndIgnoresLosers) {
  TestRuntime t(2);
  EXPECT_THROW(t.run(select_biased(failing(), late(1h, "x"))), std::runtime_error);
  auto r = t.run(select_biased(late(1ms, "ok"), [](Duration d) -> Task<int> {
    co_await sleep_for(d);  // an hour: the losing branch, aborted long before
    throw std::runtime_error("never seen");
  }(1h)));
  EXPECT_EQ(std::get<0>(r), "ok");
}

TEST(Async, AbortedSelectAbortsItsBranchesBeforeReturning) {
  TestRuntime t(4);
  for (int i = 0; i < 50; ++i) {
    auto [tx, rx] = make_channel<int>(1);
    CancelToken never;
    auto h = spawn(t.rt.executor(), [&rx = rx, &never]() -> Task<void> {
      (void)co_await select_biased(rx.receive(), cancelled(never), late(1h, "x"));
    });
    if (i % 2) std::this_thread::sleep_for(1ms);  // varies the abort between before and after the start
    h.abort();
    EXPECT_EQ(t.run(h.join()).error().message(), kTaskAbortedText);
    // The branch waiting in receive() is gone: a value sent now stays for the next receive().
    ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.try_receive().value(), i);
  }
}

TEST(Async, SelectOverChannelReadinessLosesNoValue) {
  TestRuntime t(4);
  auto [atx, arx] = make_channel<int>(1000);
  auto [btx, brx] = make_channel<int>(1000);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(atx.try_send(i));
    ASSERT_TRUE(btx.try_send(1000 + i));
  }
  atx.close();
  btx.close();
  // Both channels are always ready together: whichever is chosen, the other keeps its value.
  auto got = t.run([&arx = arx, &brx = brx]() -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await select_random(arx.ready(), brx.ready());
      auto v = r.index() == 0 ? arx.try_receive() : brx.try_receive();
      if (v) {
        out.push_back(*v);
        continue;
      }
      // This one is closed and drained; take the rest of the other.
      auto& other = r.index() == 0 ? brx : arx;
      while (auto rest = co_await other.receive()) out.push_back(*rest);
      co_return out;
    }
  }());
  std::sort(got.begin(), got.end());
  std::vector<int> want;
  for (int i = 0; i < 300; ++i) want.push_back(i);
  for (int i = 0; i < 300; ++i) want.push_back(1000 + i);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarvo::async
