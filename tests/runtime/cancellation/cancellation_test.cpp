/*
 * Exercises a tree of cancellation handles: deriving plain and shielded children, cancelling with
 * a reason, and awaiting that reason. A cancellation runs from a handle down to its descendants
 * and never up to its parent. The first reason settles a handle, except that SoftStop can still
 * give way to UserCancelled or SessionCleanup, and SoftStop alone does not pass a shielded child.
 * The order of derivation and cancellation therefore decides what a child sees, and the tests
 * check both orders, races between threads, and the lifetime of the links. The last test replaces
 * the runtime with an event loop it polls by hand, to pin down what wakes a waiter.
 */
#include "runtime/cancellation/cancellation.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include <boost/asio/io_context.hpp>
#include "support/runtime_events.h"

namespace tarvo::cancellation_tests {
namespace {

using namespace tarvo::runtime;
using runtime::testing::run_on;
using Handle = runtime::cancellation::CancellationHandle;
using R = cancellation::CancellationReason;
using Opt = std::optional<R>;

// Every case runs with a one-thread runtime at hand, for the waits.
class CancellationHandle : public ::testing::Test {
 protected:
  // The runtime must be running before a body calls run_on, which the wait test uses to drive a
  // coroutine from the test thread.
  void SetUp() override { rt_.start(); }
  async::Runtime rt_{async::Runtime::Options{1, 1}};
};

// Each row checks the mapping in both directions. An absent reason has its own code, 6, so it
// survives the round trip as nullopt. The texts are pinned separately for tools and commands
// because they group the reasons differently: UserInterrupt and SoftStop share a tool text but not
// a command text.
TEST_F(CancellationHandle, ReasonCodesAndTheirTexts) {
  struct Case {
    Opt reason;
    std::uint8_t code;
    const char* tool_text;
    const char* command_text;
  };
  const Case cases[] = {
      {R::UserCancelled, 0, "Tool execution was interrupted by user cancellation.", "Command cancelled"},
      {R::UserInterrupt, 1, "Tool execution was interrupted before completion.", "Command interrupted"},
      {R::SoftStop, 2, "Tool execution was interrupted before completion.", "Command cancelled"},
      {R::SiblingFailed, 3, "Tool execution was cancelled because another tool call failed.",
       "Command cancelled due to sibling error"},
      {R::BackgroundRunStopped, 4, "Tool execution was cancelled because the background run stopped.",
       "Command cancelled"},
      {R::SessionCleanup, 5, "Tool execution was cancelled because the session was cleaned up.",
       "Command cancelled"},
      {std::nullopt, 6, "Tool execution was interrupted before completion.", "Command cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(cancellation::cancellation_reason_code(c.reason), c.code);
    EXPECT_EQ(cancellation::cancellation_reason_from_code(c.code), c.reason);
    EXPECT_EQ(cancellation::interrupted_tool_message(c.reason), c.tool_text);
    EXPECT_EQ(cancellation::interrupted_command_message(c.reason), c.command_text);
  }
  // Codes 0 to 6 are taken, so 200 stands for a value that maps to nothing. It reads as no reason,
  // the same result as code 6, and is not an error.
  EXPECT_EQ(cancellation::cancellation_reason_from_code(200), std::nullopt);
}

// Rows cover a settled first reason that stays, and SoftStop followed both by reasons that replace
// it and by reasons that do not.
TEST_F(CancellationHandle, OnlySoftStopIsReplacedAndOnlyByUserCancelledOrSessionCleanup) {
  struct Case {
    R first;
    R second;
    R result;
  };
  const Case cases[] = {
      {R::UserInterrupt, R::UserCancelled, R::UserInterrupt},
      {R::SoftStop, R::SessionCleanup, R::SessionCleanup},
      {R::SoftStop, R::UserCancelled, R::UserCancelled},
      {R::SoftStop, R::BackgroundRunStopped, R::SoftStop},
      {R::SoftStop, R::SiblingFailed, R::SoftStop},
      {R::UserCancelled, R::SessionCleanup, R::UserCancelled},
      {R::SiblingFailed, R::SoftStop, R::SiblingFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cancellation::cancellation_reason_name(c.first)) + " then " +
                 std::string(cancellation::cancellation_reason_name(c.second)));
    auto root = cancellation::new_cancellation_handle();
    // Derived before either cancellation, so both walks from the root meet the shield. For
    // SoftStop then UserCancelled the child ignores the first and takes the second; for SoftStop
    // then SiblingFailed it ends with no reason at all.
    auto shielded = cancellation::shielded_child_cancellation_handle(root);
    cancellation::cancel_handle_with_reason(root, c.first);
    cancellation::cancel_handle_with_reason(root, c.second);
    EXPECT_EQ(cancellation::cancellation_reason(root), c.result);
    // The shielded child sees what passed it: nothing of SoftStop, the upgrade when there was one.
    const Opt expected_child = c.result == R::SoftStop ? Opt{} : Opt{c.result};
    EXPECT_EQ(cancellation::cancellation_reason(shielded), expected_child);
    // A third cancellation never changes a settled reason.
    cancellation::cancel_handle_with_reason(root, R::UserCancelled);
    cancellation::cancel_handle_with_reason(root, R::SessionCleanup);
    // Rows that end in SoftStop are left out because their root is not settled yet: after SoftStop
    // then SiblingFailed, the UserCancelled above is a permitted upgrade and changes the reason.
    if (c.result != R::SoftStop) {
      EXPECT_EQ(cancellation::cancellation_reason(root), c.result);
    }
  }
}

// Here the parent is cancelled first, so no walk can reach the child and it has to take the reason
// at birth. SoftStop with a shield is the one row whose child starts uncancelled.
TEST_F(CancellationHandle, DerivationFromACancelledParent) {
  struct Case {
    R parent_reason;
    bool shielded;
    Opt child_reason;
  };
  const Case cases[] = {
      {R::SiblingFailed, false, R::SiblingFailed}, {R::SoftStop, false, R::SoftStop},
      {R::SoftStop, true, std::nullopt},           {R::UserCancelled, true, R::UserCancelled},
      {R::UserInterrupt, true, R::UserInterrupt},  {R::BackgroundRunStopped, true, R::BackgroundRunStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cancellation::cancellation_reason_name(c.parent_reason)) +
                 (c.shielded ? " shielded" : " plain"));
    auto root = cancellation::new_cancellation_handle();
    cancellation::cancel_handle_with_reason(root, c.parent_reason);
    auto child = c.shielded ? cancellation::shielded_child_cancellation_handle(root) : cancellation::child_cancellation_handle(root);
    EXPECT_EQ(cancellation::cancellation_reason(child), c.child_reason);
  }
}

// A child that starts uncancelled under a soft-stopped parent must still be linked to it,
// otherwise the later UserCancelled would never arrive.
TEST_F(CancellationHandle, ShieldedChildOfSoftStoppedParentTakesTheLaterUserCancelled) {
  auto root = cancellation::new_cancellation_handle();
  cancellation::cancel_handle_with_reason(root, R::SoftStop);
  auto shielded = cancellation::shielded_child_cancellation_handle(root);
  // A plain child below the shield has no link of its own to the root; it learns of the upgrade
  // only through the shielded handle.
  auto below = cancellation::child_cancellation_handle(shielded);
  EXPECT_EQ(cancellation::cancellation_reason(shielded), std::nullopt);
  cancellation::cancel_handle_with_reason(root, R::UserCancelled);
  EXPECT_EQ(cancellation::cancellation_reason(shielded), R::UserCancelled);
  EXPECT_EQ(cancellation::cancellation_reason(below), R::UserCancelled);
}

TEST_F(CancellationHandle, PlainChildDetachesAtSoftStopSoTheUpgradePassesItBy) {
  auto root = cancellation::new_cancellation_handle();
  auto plain = cancellation::child_cancellation_handle(root);
  auto plain_below = cancellation::child_cancellation_handle(plain);
  auto shielded = cancellation::shielded_child_cancellation_handle(root);
  // Only direct children count: plain and shielded make two, while plain_below belongs to the list
  // of plain.
  EXPECT_EQ(cancellation::live_children(root), 2u);

  // SoftStop splits the tree. It cancels plain and plain_below, which leave their parents' lists,
  // and passes over shielded, which stays linked as the one remaining child.
  cancellation::cancel_handle_with_reason(root, R::SoftStop);
  EXPECT_EQ(cancellation::cancellation_reason(plain), R::SoftStop);
  EXPECT_EQ(cancellation::cancellation_reason(plain_below), R::SoftStop);
  EXPECT_EQ(cancellation::live_children(root), 1u) << "the cancelled plain child left its parent's list";
  EXPECT_EQ(cancellation::live_children(plain), 0u);

  // The upgrade travels along the links that are left, so it reaches shielded only. Without the
  // detachment, plain would change its reason after its waiters had already been given SoftStop.
  cancellation::cancel_handle_with_reason(root, R::SessionCleanup);
  EXPECT_EQ(cancellation::cancellation_reason(root), R::SessionCleanup);
  EXPECT_EQ(cancellation::cancellation_reason(shielded), R::SessionCleanup);
  EXPECT_EQ(cancellation::cancellation_reason(plain), R::SoftStop) << "detached children keep their first reason";
  EXPECT_EQ(cancellation::cancellation_reason(plain_below), R::SoftStop);
}

// The tree is three levels deep below the root and has a shield in the middle.
// BackgroundRunStopped is not held back by shields, so even the plain child under the shielded
// grandchild must be cancelled.
TEST_F(CancellationHandle, CancellingARootReachesEveryLivingDescendant) {
  auto root = cancellation::new_cancellation_handle();
  auto child = cancellation::child_cancellation_handle(root);
  auto grandchild = cancellation::child_cancellation_handle(child);
  auto shielded_grandchild = cancellation::shielded_child_cancellation_handle(child);
  auto great = cancellation::child_cancellation_handle(shielded_grandchild);
  {
    // Its end of scope leaves an expired entry in the root's list, which the walk has to step
    // over.
    auto dropped = cancellation::child_cancellation_handle(root);  // gone before the walk
  }
  cancellation::cancel_handle_with_reason(root, R::BackgroundRunStopped);
  for (const auto& h : {child, grandchild, shielded_grandchild, great})
    EXPECT_EQ(cancellation::cancellation_reason(h), R::BackgroundRunStopped);
  // Zero shows that a cancelled child is unlinked, and that the expired entry is not counted as
  // living.
  EXPECT_EQ(cancellation::live_children(root), 0u);
}

// Each discarded handle dies before the next derivation begins, so every derivation finds at most
// one expired entry to remove. Without pruning, a long-lived root would gather an entry for each
// child it ever had; here the list would hold six instead of one.
TEST_F(CancellationHandle, DroppedChildrenArePrunedAtTheNextDerivation) {
  auto root = cancellation::new_cancellation_handle();
  for (int i = 0; i < 5; ++i) (void)cancellation::child_cancellation_handle(root);
  auto kept = cancellation::child_cancellation_handle(root);
  // The raw list is read under its own mutex. Its size counts expired entries too, which
  // live_children would not reveal.
  std::lock_guard lock(root->children_mutex);
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children.front().lock(), kept);
}

// Links are checked in both directions: a parent must not keep a dropped child alive, and a living
// child must not keep its parent alive. Weak pointers watch the state without owning it, so
// expired() tells whether anything else still does.
TEST_F(CancellationHandle, TheTreeKeepsNoHandleAlive) {
  auto root = cancellation::new_cancellation_handle();
  std::weak_ptr<cancellation::CancellationState> weak_child;
  {
    auto child = cancellation::child_cancellation_handle(root);
    weak_child = child;
  }
  EXPECT_TRUE(weak_child.expired());
  auto child = cancellation::child_cancellation_handle(root);
  std::weak_ptr<cancellation::CancellationState> weak_root = root;
  // The local handle was the last owner of the root even though a child is still linked to it, so
  // the state is freed here.
  root.reset();
  EXPECT_TRUE(weak_root.expired());
  cancellation::cancel_handle_with_reason(child, R::UserCancelled);  // the parent is gone: harmless
  EXPECT_EQ(cancellation::cancellation_reason(child), R::UserCancelled);
}

// A child derived while another thread cancels its parent is always cancelled, whichever side wins.
TEST_F(CancellationHandle, ChildDerivedDuringCancellationIsAlwaysCancelled) {
  // Two interleavings are possible for each child: it is linked before the walk and gets reached,
  // or it is derived after the parent was cancelled and inherits the reason. A gap between
  // checking the parent and linking the child would leave an uncancelled one, and many rounds give
  // that gap a chance to show.
  for (int round = 0; round < 1000; ++round) {
    auto root = cancellation::new_cancellation_handle();
    // Odd indexes derive plain children from middle, which is itself cancelled by the walk, and
    // even ones derive shielded children from the root. Both the root and an inner node are thus
    // raced, and UserCancelled passes the shield.
    auto middle = cancellation::child_cancellation_handle(root);
    std::atomic<bool> go{false};
    std::vector<Handle> derived(8);
    std::thread canceller([&] {
      // Both threads spin until go is set, so that they start close together. Otherwise the first
      // could finish while the second was still being created.
      while (!go.load()) {
      }
      cancellation::cancel_handle_with_reason(root, R::UserCancelled);
    });
    std::thread deriver([&] {
      while (!go.load()) {
      }
      for (std::size_t i = 0; i < derived.size(); ++i)
        derived[i] = i % 2 ? cancellation::child_cancellation_handle(middle) : cancellation::shielded_child_cancellation_handle(root);
    });
    go = true;
    // The vector is filled without a lock, so both joins must come before it is read.
    canceller.join();
    deriver.join();
    for (std::size_t i = 0; i < derived.size(); ++i)
      ASSERT_EQ(cancellation::cancellation_reason(derived[i]), R::UserCancelled) << "round " << round << " child " << i;
  }
}

// The two threads cancel different handles with reasons that cannot replace each other. The child
// keeps whichever reached it first, so either is accepted.
TEST_F(CancellationHandle, ConcurrentCancellationsAgreeOnOneReason) {
  for (int round = 0; round < 500; ++round) {
    auto root = cancellation::new_cancellation_handle();
    auto child = cancellation::child_cancellation_handle(root);
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go.load()) {
      }
      cancellation::cancel_handle_with_reason(root, R::SiblingFailed);
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      cancellation::cancel_handle_with_reason(child, R::UserInterrupt);
    });
    go = true;
    a.join();
    b.join();
    auto child_reason = cancellation::cancellation_reason(child);
    ASSERT_TRUE(child_reason == R::SiblingFailed || child_reason == R::UserInterrupt) << round;
    // Exact even under the race: cancelling the child does not travel upward, so the root can only
    // hold its own reason.
    ASSERT_EQ(cancellation::cancellation_reason(root), R::SiblingFailed);
  }
}

TEST_F(CancellationHandle, ReturnsAtOnceWhenAlreadyCancelledAndAfterALaterCancellation) {
  auto before = cancellation::new_cancellation_handle();
  cancellation::cancel_handle_with_reason(before, R::SiblingFailed);
  EXPECT_EQ(run_on(rt_, cancellation::wait_for_cancellation(before)), R::SiblingFailed);

  auto later = cancellation::new_cancellation_handle();
  auto child = cancellation::child_cancellation_handle(later);
  // The lambda holds its own copy of the handle. The waiter watches a child of it, so the wake-up
  // has to come down through the tree and carry the root's reason.
  std::thread canceller([later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // lets the waiter poll a few times
    cancellation::cancel_handle_with_reason(later, R::UserCancelled);
  });
  EXPECT_EQ(run_on(rt_, cancellation::wait_for_cancellation(child)), R::UserCancelled);
  // A std::thread destroyed while still joinable ends the process, so the join is needed even
  // though the result is already in.
  canceller.join();
}

// Waiters wake on the cancellation itself: on an event loop run by hand, only handlers that are ready run,
// so a waiter that polled a timer would still be waiting after the cancellation's one pass.
TEST(CancelSignal, WaitersWakeOnTheCancellationNotOnATimer) {
  struct Case {
    const char* name;
    bool shielded;             // the waiter waits on a shielded child of the cancelled root
    R first;                   // the root's first cancellation
    std::optional<R> then;     // and a later one
    std::optional<R> woke;     // what the waiter returns, none: still waiting
  };
  const Case cases[] = {
      {"the handle itself", false, R::UserCancelled, std::nullopt, R::UserCancelled},
      {"a child", false, R::SessionCleanup, std::nullopt, R::SessionCleanup},
      {"a shielded child passed by SoftStop", true, R::SoftStop, std::nullopt, std::nullopt},
      {"a shielded child at the upgrade", true, R::SoftStop, R::UserCancelled, R::UserCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loop for each row keeps handlers of one case from running in another.
    boost::asio::io_context io;
    const Handle root = cancellation::new_cancellation_handle();
    // Wrapping the name in a string_view makes this a comparison of text; two plain char pointers
    // would compare addresses.
    const Handle watched = std::string_view(c.name) == "the handle itself" ? root
                           : c.shielded ? cancellation::shielded_child_cancellation_handle(root)
                                        : cancellation::child_cancellation_handle(root);
    auto results = std::make_shared<std::vector<R>>();
    std::vector<async::TaskHandle> waiters;
    // Three waiters on one handle show that a cancellation wakes all of them and not just the
    // first.
    for (int i = 0; i < 3; ++i)
      waiters.push_back(async::spawn(io.get_executor(), [watched, results]() -> async::Task<void> {
        results->push_back(co_await cancellation::wait_for_cancellation(watched));
      }));
    // This pass brings the waiters to their suspension point. Without it they would first run
    // after the cancellation and return at once, which says nothing about waking.
    io.poll();
    EXPECT_TRUE(results->empty());
    cancellation::cancel_handle_with_reason(root, c.first);
    // Both cancellations happen before the loop runs again, so a shielded waiter passed by
    // SoftStop must wake with UserCancelled and never report SoftStop.
    if (c.then) cancellation::cancel_handle_with_reason(root, *c.then);
    // An io_context that ran out of work counts as stopped, and poll would then do nothing until
    // restart is called.
    io.restart();
    io.poll();
    if (c.woke) {
      EXPECT_EQ(*results, std::vector<R>(3, *c.woke));
    } else {
      EXPECT_TRUE(results->empty());
    }
    // A wait that starts after the cancellation ends at once.
    if (c.woke) {
      auto late = async::spawn(io.get_executor(), [watched, results]() -> async::Task<void> {
        results->push_back(co_await cancellation::wait_for_cancellation(watched));
      });
      io.restart();
      io.poll();
      // Three woken waiters plus the late one make four results after a single pass.
      EXPECT_EQ(results->size(), 4u);
    }
    // In the row where nobody wakes, the waiters are still suspended on watched. They are aborted
    // and the loop gets one more pass, so that what the aborts queued runs before io is destroyed.
    for (auto& w : waiters) w.abort();
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace tarvo::cancellation_tests
