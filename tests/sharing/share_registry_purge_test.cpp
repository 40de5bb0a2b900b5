/*
 * Checks when the share request registry drops cancelled entries, with an injected clock in place
 * of sleeping. Each test adds entries, moves the clock and registers another id, because that call
 * does the purge before contains() or size() is read.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sharing/share_request_registry.h"

namespace tarvo::sharing {
namespace {

using namespace std::chrono_literals;

TEST(ShareRegistryPurge, CancelledEntriesGoAtSixtySecondsUncancelledOnesStay) {
  struct Row {
    std::chrono::milliseconds age;
    bool cancelled;
    bool survives;
  };
  const Row rows[] = {
      {59s, true, true},  {59'999ms, true, true},  // whole seconds of elapsed time
      {60s, true, false}, {61s, true, false},     {1h, false, true},
  };
  for (const auto& row : rows) {
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    // The registry reads now by reference, so adding to the variable ages its entries.
    ShareRequestRegistry registry([&now] { return now; });
    if (row.cancelled) {
      ASSERT_TRUE(registry.cancel("early"));  // a cancellation for a request that never started
    } else {
      ASSERT_TRUE(registry.register_creation("early"));
    }
    now += row.age;
    ASSERT_TRUE(registry.register_creation("other"));  // any lookup purges first
    EXPECT_EQ(registry.contains("early"), row.survives) << row.age.count() << " ms";
  }
}

TEST(ShareRegistryPurge, PurgedCancellationsFreeTheirPlaces) {
  auto now = std::chrono::steady_clock::time_point{};
  ShareRequestRegistry registry([&now] { return now; });
  for (std::size_t i = 0; i < kShareRequestLimit; ++i) ASSERT_TRUE(registry.cancel("c" + std::to_string(i)));
  EXPECT_EQ(registry.cancel("one-more").error().message(), "分享取消请求过多");
  now += 60s;
  // The purge runs before the limit is checked, so a full registry takes this id, and size() then
  // counts it alone.
  auto token = registry.register_creation("fresh");
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
}  // namespace tarvo::sharing
