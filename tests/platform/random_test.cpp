#include "platform/random.h"

#include <array>
#include <bitset>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using Platform = tarvo::testing::FreshHomeTest;

TEST_F(Platform, RandomBytesFillTheWholeBuffer) {
  // 16 KiB from a uniform source shows every byte value; a buffer filled only in part would not.
  auto bytes = random_bytes(16384);
  ASSERT_EQ(bytes.size(), 16384u);
  std::bitset<256> seen;
  for (auto b : bytes) seen.set(b);
  EXPECT_EQ(seen.count(), 256u);
  // The tail is filled too.
  std::bitset<256> tail;
  for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i) tail.set(bytes[i]);
  EXPECT_GT(tail.count(), 200u);

  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(std::span<std::uint8_t>(a));
  random_bytes(std::span<std::uint8_t>(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace tarvo::platform
