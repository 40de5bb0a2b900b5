// Linked tokens and tokens awaited by many coroutines at once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/cancelled.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/cancel_token.h"

namespace tarvo::async {
namespace {

using testing::eventually;
using testing::TestRuntime;

TEST(Async, LinkedTokenFollowsAnyParentButNeverCancelsThem) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    std::vector<CancelToken> parents(3);
    auto linked = CancelToken::linked(parents);
    EXPECT_FALSE(linked.is_cancelled());
    parents[which].cancel();
    EXPECT_TRUE(linked.is_cancelled());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parents[i].is_cancelled(), i == which);
  }
  CancelToken a, b;
  auto link = CancelToken::linked({a, b});
  link.cancel();
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  // Linking to a token already cancelled gives a cancelled token.
  CancelToken done;
  done.cancel();
  EXPECT_TRUE(CancelToken::linked({CancelToken{}, done}).is_cancelled());
  // A dropped linked token leaves its parents with nothing to call.
  CancelToken p;
  int calls = 0;
  {
    auto l = CancelToken::linked({p});
    auto reg = l.on_cancel([&] { ++calls; });
  }
  p.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Async, ManyCoroutinesAwaitOneTokenCancelledFromAnotherThread) {
  TestRuntime t(4);
  CancelToken root;
  std::atomic<int> woke{0};
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 100; ++i) {
    auto token = i % 2 ? root.child() : CancelToken::linked({CancelToken{}, root});
    hs.push_back(spawn(t.rt.executor(), [&woke, token]() -> Task<void> {
      co_await cancelled(token);
      ++woke;
    }));
  }
  std::thread([&] { root.cancel(); }).join();
  EXPECT_TRUE(eventually([&] { return woke == 100; }));
}

}  // namespace
}  // namespace tarvo::async
