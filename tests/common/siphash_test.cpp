#include "common/siphash.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(SipHash, ReferenceVectorOfSipHash24) {
  // The reference paper's key 00 01 .. 0f and the empty message, then 15 bytes 00 .. 0e.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash24("", k0, k1), 0x726fdb47dd0e0e31ULL);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(fifteen, k0, k1), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, SipHash13WithZeroKeyMatchesIndependentValues) {
  // Values of CPython's siphash13 with its key zeroed (PYTHONHASHSEED=0).
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13(sixty_four), 0x75e05fd5bbc870c6ULL);
  // The content fingerprint form: the length as 8 little-endian bytes, then the bytes.
  EXPECT_EQ(siphasher13().update_u64_le(5).update("hello").finish(), 0x875d2e6a522e4e9cULL);
  EXPECT_EQ(siphasher13().update_u64_le(0).finish(), 0xbd60acb658c79e45ULL);
}

TEST(SipHash, PiecesGiveTheValueOfTheWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(i * 7));
  const std::uint64_t whole = siphash13(text);
  for (std::size_t split : {0, 1, 7, 8, 9, 15, 16, 63, 99, 100}) {
    auto hasher = siphasher13();
    hasher.update(std::string_view(text).substr(0, split));
    for (char c : std::string_view(text).substr(split)) hasher.update(std::string_view(&c, 1));
    EXPECT_EQ(hasher.finish(), whole) << split;
  }
}

}  // namespace
}  // namespace tarvo
