#include "sharing/share_request_registry.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo::sharing {
namespace {

TEST(ShareRequestRegistry, ACreationJoinsAPresentEntryAndACancellationMayComeFirst) {
  ShareRequestRegistry registry;
  auto first = registry.register_creation("r1");
  auto second = registry.register_creation("r1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry.size(), 1u);
  ASSERT_TRUE(registry.cancel("r1"));
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_TRUE(second->is_cancelled());  // one token for every creation of the id

  // A cancellation for an id nobody registered leaves a cancelled entry for the creation that follows.
  ASSERT_TRUE(registry.cancel("r2"));
  auto late = registry.register_creation("r2");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is_cancelled());
  EXPECT_TRUE(registry.remove("r2"));
  EXPECT_FALSE(registry.contains("r2"));
  auto fresh = registry.register_creation("r2");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_cancelled());
}

TEST(ShareRequestRegistry, HoldsAtMost1024Entries) {
  ShareRequestRegistry registry;
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(registry.register_creation("c" + std::to_string(i)));
  // The 1024th entry is still taken, by a creation or by a cancellation.
  ASSERT_TRUE(registry.cancel("last"));
  EXPECT_EQ(registry.size(), 1024u);
  auto creation = registry.register_creation("one-more");
  ASSERT_FALSE(creation);
  EXPECT_EQ(creation.error().message(), "同时进行的分享请求过多");
  auto cancellation = registry.cancel("one-more");
  ASSERT_FALSE(cancellation);
  EXPECT_EQ(cancellation.error().message(), "分享取消请求过多");
  // Present ids still work when full.
  EXPECT_TRUE(registry.register_creation("c7"));
  EXPECT_TRUE(registry.cancel("c7"));
  EXPECT_EQ(registry.size(), 1024u);
  ASSERT_TRUE(registry.remove("c7"));
  EXPECT_TRUE(registry.register_creation("one-more"));
}

TEST(ShareRequestRegistry, APoisonedRegistryRefusesEverything) {
  ShareRequestRegistry registry;
  ASSERT_TRUE(registry.register_creation("r1"));
  registry.poison();
  auto creation = registry.register_creation("r1");
  ASSERT_FALSE(creation);
  EXPECT_EQ(creation.error().message(), "分享取消状态不可用");
  auto cancellation = registry.cancel("r1");
  ASSERT_FALSE(cancellation);
  EXPECT_EQ(cancellation.error().message(), "分享取消状态不可用");
  EXPECT_FALSE(registry.remove("r1"));
}

}  // namespace
}  // namespace tarvo::sharing
