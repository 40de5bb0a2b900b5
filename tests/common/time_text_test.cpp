/*
 * Checks that time points are written as RFC 3339 text and read back without loss, and that
 * malformed or unrepresentable texts are refused with a fixed message. The first test formats each
 * time in two ways and parses the longer form again, while the second feeds texts to the parser
 * alone. Both build their expected times with at().
 */
#include "common/time_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono;

// The nanoseconds are added to the seconds, so they count forward even before 1970: at(-1,
// 500'000'000) is half a second before the epoch, 23:59:59.500.
UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return UtcTime(duration_cast<UtcTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(TimeText, WritesUtcWithAsManyFractionGroupsAsNeeded) {
  struct Case {
    UtcTime time;
    const char* text;
    const char* telemetry;
  };
  // The fraction takes 3, 6 or 9 digits and is left out when zero: 1'000 ns gives ".000001". The
  // telemetry form has three digits and cuts instead of rounding, so 999'999'999 ns gives ".999".
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
      {at(1714979289, 120'000'000), "2024-05-06T07:08:09.120+00:00", "2024-05-06T07:08:09.120Z"},
      {at(1714979289, 123'456'000), "2024-05-06T07:08:09.123456+00:00", "2024-05-06T07:08:09.123Z"},
      {at(1714979289, 1'000), "2024-05-06T07:08:09.000001+00:00", "2024-05-06T07:08:09.000Z"},
      {at(1714979289, 1), "2024-05-06T07:08:09.000000001+00:00", "2024-05-06T07:08:09.000Z"},
      {at(1714979289, 999'999'999), "2024-05-06T07:08:09.999999999+00:00", "2024-05-06T07:08:09.999Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z"},
      {at(951782400), "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text);
    EXPECT_EQ(format_rfc3339_millis_z(c.time), c.telemetry);
    // Only the first form is read back, because the telemetry form loses what lies below a
    // millisecond.
    EXPECT_EQ(parse_rfc3339(c.text).value(), c.time) << c.text;
  }
}

TEST(TimeText, ReadsOffsetsAndRefusesMalformedTexts) {
  const UtcTime t = at(1714979289);
  EXPECT_EQ(parse_rfc3339("2024-05-06T07:08:09Z").value(), t);
  EXPECT_EQ(parse_rfc3339("2024-05-06t07:08:09z").value(), t);
  // The offset is subtracted to reach UTC: 12:38:09 minus 5:30 is 07:08:09.
  EXPECT_EQ(parse_rfc3339("2024-05-06 12:38:09+05:30").value(), t);
  EXPECT_EQ(parse_rfc3339("2024-05-06T02:08:09-05:00").value(), t);
  EXPECT_EQ(parse_rfc3339("2024-05-06T07:08:09-00:00").value(), t);
  EXPECT_EQ(parse_rfc3339("2024-05-06T07:08:09.5Z").value(), at(1714979289, 500'000'000));
  // Digits after the ninth are dropped, not refused.
  EXPECT_EQ(parse_rfc3339("2024-05-06T07:08:09.123456789123Z").value(), at(1714979289, 123'456'789));

  struct Case {
    const char* text;
    const char* message;
  };
  const Case bad[] = {
      {"", "premature end of input"},
      {"2024-05-06", "premature end of input"},
      {"2024-05-06T07:08:09", "premature end of input"},
      {"2024-05-06T07:08:09.Z", "input contains invalid characters"},
      {"2024-05-06X07:08:09Z", "input contains invalid characters"},
      {"2024-5-06T07:08:09Z", "input contains invalid characters"},
      {"2024-05-06T07:08:09+0530", "input contains invalid characters"},
      {"2024-05-06T07:08:09Zx", "trailing input"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-05-06T24:00:00Z", "input is out of range"},
      {"2024-05-06T07:08:09+24:00", "input is out of range"},
      // Past the nanosecond range of a time point (about 1677 to 2262): refused, never wrapped around.
      {"4052-05-01T00:00:00Z", "input is out of range"},
      {"1000-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : bad) {
    auto r = parse_rfc3339(c.text);
    // Must stop here on a parsed value, since error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tarvo
