/*
 * Checks unsigned parsing at the edges of a 16-bit and a 64-bit type, where refused text gives an
 * empty optional.
 */
#include "common/digits.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ParseUnsigned, ReadsAPlusAndDigitsOnlyWithinTheRange) {
  // Leading zeros do not count towards the range: "0065535" is still the largest 16-bit value.
  const std::pair<const char*, std::optional<std::uint16_t>> port_cases[] = {
      {"0", 0},
      {"+8080", 8080},
      {"0065535", 65535},
      {"65536", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"8080 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : port_cases)
    EXPECT_EQ(parse_unsigned<std::uint16_t>(text), expected) << text;

  // One past the 64-bit maximum would wrap to 0, so overflow must be noticed, not stored.
  const std::pair<const char*, std::optional<std::uint64_t>> wide_cases[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, expected] : wide_cases)
    EXPECT_EQ(parse_unsigned<std::uint64_t>(text), expected) << text;
}

}  // namespace
}  // namespace tarvo
