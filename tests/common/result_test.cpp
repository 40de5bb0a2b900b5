/*
 * Checks that each context added to an Error becomes its message, with older messages kept behind
 * it as ordered causes and the OS code carried along.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace tarvo {

TEST(Result, ContextKeepsTheCauseChainOutermostFirst) {
  Error root = Error::os("No such file or directory", 2);
  Error mid = root.context("cannot open config");
  Error top = mid.context("start-up failed");
  EXPECT_EQ(top.message(), "start-up failed");
  // Stops on a wrong count, since the next lines index the causes.
  ASSERT_EQ(top.causes().size(), 2u);
  EXPECT_EQ(top.causes()[0], "cannot open config");
  EXPECT_EQ(top.causes()[1], "No such file or directory");
  EXPECT_EQ(top.os_code(), 2);
  EXPECT_EQ(top.full_text(), "start-up failed: cannot open config: No such file or directory");
}

}  // namespace tarvo
