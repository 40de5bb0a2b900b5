#pragma once
// RFC 3339 texts of points in time.
//
// Stored times are written in UTC with the offset "+00:00" and as many groups of three fraction digits as
// the time needs: "2024-05-06T07:08:09+00:00", "...09.120+00:00", "...09.000123+00:00",
// "...09.000000001+00:00". The telemetry file alone uses "Z" with exactly three digits: "...09.120Z".
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo {

using UtcTime = std::chrono::system_clock::time_point;

std::string format_rfc3339(UtcTime time);
std::string format_rfc3339_millis_z(UtcTime time);
// UTC ending "Z", with a fraction only when needed: 3, 6 or 9 digits, the shortest that is exact.
std::string format_rfc3339_z(UtcTime time);
// The same for a log line: "YYYY-MM-DD HH:MM:SS[.fraction] UTC".
std::string format_utc_log_instant(UtcTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" or a blank may stand for "T", "z" for "Z";
// fraction digits past the ninth are dropped). Errors: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tarvo
