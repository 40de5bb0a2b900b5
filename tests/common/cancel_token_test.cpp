/*
 * Checks how cancellation travels down a chain of tokens and when a registered callback runs.
 */
#include "common/cancel_token.h"

#include <gtest/gtest.h>

namespace tarvo {

TEST(Async, CancelTokenRunsCallbacksOnceAndReachesChildren) {
  CancelToken root;
  auto child = root.child();
  auto grandchild = child.child();
  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  root.cancel();
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  int late = 0;
  // The token is already cancelled here, so registering runs the callback at once.
  auto reg2 = grandchild.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Async, CancelTokenChildNeverCancelsParentAndDroppedRegistrationStaysSilent) {
  CancelToken root;
  auto child = root.child();
  int calls = 0;
  {
    // The registration ends with this block, which withdraws the callback before the cancel below.
    auto reg = root.on_cancel([&] { ++calls; });
  }
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  root.cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace tarvo
