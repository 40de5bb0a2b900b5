/*
 * Converts between points in time and RFC 3339 text. Formatting splits the time into UTC calendar
 * fields, writes the shared date and clock part, and lets each public function add its own
 * fraction and ending. Parsing walks the text once with a cursor and stops at the first failure,
 * keeping that message. Date and clock ranges are checked only after the whole text has been read,
 * so a syntax error is reported ahead of them.
 */
#include "common/time_text.h"

#include <cstdint>

#include <date/date.h>
#include <fmt/format.h>

namespace tarvo {
namespace {

// A time broken into UTC fields; `nanos` is the rest within the second, 0 to 999,999,999, also for
// times before 1970.
struct Civil {
  date::year_month_day day;
  std::chrono::hours hours;
  std::chrono::minutes minutes;
  std::chrono::seconds seconds;
  std::int64_t nanos;
};

Civil split(UtcTime time) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(time);
  // Rounds down rather than towards zero: one second before the epoch falls on 1969-12-31 with
  // 23:59:59 in the day, where truncation would leave a negative clock.
  auto days = date::floor<date::days>(ns);
  auto in_day = ns - days;
  Civil c{date::year_month_day(days), std::chrono::duration_cast<std::chrono::hours>(in_day), {}, {}, 0};
  // Each unit is taken off before the next is cut: 3723.5 seconds become 1 h, 2 min, 3 s and
  // 500,000,000 ns.
  in_day -= c.hours;
  c.minutes = std::chrono::duration_cast<std::chrono::minutes>(in_day);
  in_day -= c.minutes;
  c.seconds = std::chrono::duration_cast<std::chrono::seconds>(in_day);
  in_day -= c.seconds;
  c.nanos = in_day.count();
  return c;
}

std::string date_and_clock(const Civil& c) {
  int year = static_cast<int>(c.day.year());
  // The width of five includes the sign, so year -5 would read "-0005".
  std::string y = (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(c.day.month()),
                     static_cast<unsigned>(c.day.day()), c.hours.count(), c.minutes.count(),
                     c.seconds.count());
}

// A cursor over a text it does not own. peek() does not check for the end, so at_end() must be
// tested first. The reading methods return false with a message set, which lets callers chain them
// with &&.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void eat() { ++i_; }
  // Reads exactly `n` digits.
  bool digits(int n, int& value, std::string& error) {
    value = 0;
    for (int k = 0; k < n; ++k) {
      // The end is tested before the character, so a year "202" is a premature end while "20x" has
      // an invalid character.
      if (at_end()) return fail(error, "premature end of input");
      char c = s_[i_];
      if (c < '0' || c > '9') return fail(error, "input contains invalid characters");
      value = value * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  // `options` is a set of alternatives for one character, not a sequence to match.
  bool expect(std::string_view options, std::string& error) {
    if (at_end()) return fail(error, "premature end of input");
    if (options.find(s_[i_]) == std::string_view::npos)
      return fail(error, "input contains invalid characters");
    ++i_;
    return true;
  }
  // Returns false so that a method can set the message and leave in one statement. Inside this
  // class it hides the namespace's fail(), which builds a Result error.
  static bool fail(std::string& error, const char* text) {
    error = text;
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The shortest of 3, 6 or 9 fraction digits that holds the nanoseconds exactly; nothing for zero.
std::string shortest_fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  // The zero padding keeps the place value: 5,000,000 ns must read ".005", not ".5".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_rfc3339_z(UtcTime time) {
  Civil c = split(time);
  return date_and_clock(c) + shortest_fraction(c.nanos) + "Z";
}

std::string format_utc_log_instant(UtcTime time) {
  std::string text = format_rfc3339_z(time);  // "YYYY-MM-DDTHH:MM:SS[.f]Z"
  // Position 10 is the "T" only because the year has four digits, which the range of UtcTime
  // ensures.
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

std::string format_rfc3339(UtcTime time) {
  Civil c = split(time);
  std::string out = date_and_clock(c);
  // The same fraction rule as shortest_fraction(), so a change to one must be made in the other to
  // keep the forms alike.
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", c.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_millis_z(UtcTime time) {
  Civil c = split(time);
  // The division cuts instead of rounding: 999,999,999 ns gives ".999" and never carries into the
  // seconds.
  return date_and_clock(c) + fmt::format(".{:03}Z", c.nanos / 1'000'000);
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  std::string error;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = r.digits(4, year, error) && r.expect("-", error) && r.digits(2, month, error) &&
            r.expect("-", error) && r.digits(2, day, error) && r.expect("Tt ", error) &&
            r.digits(2, hour, error) && r.expect(":", error) && r.digits(2, minute, error) &&
            r.expect(":", error) && r.digits(2, second, error);
  if (!ok) return fail(error);
  std::int64_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.eat();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are consumed but not added, so a long fraction cannot overflow
      // `nanos`.
      if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
      ++count;
      r.eat();
    }
    if (count == 0) return fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales a short fraction to nanoseconds: ".12" leaves 12 with a count of 2, and seven
    // multiplications make it 120,000,000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  // The zone is mandatory; a time without one is not taken as UTC.
  if (r.at_end()) return fail("premature end of input");
  int offset_minutes = 0;
  char sign = r.peek();
  if (sign == 'Z' || sign == 'z') {
    r.eat();
  } else if (sign == '+' || sign == '-') {
    r.eat();
    int oh = 0, om = 0;
    if (!(r.digits(2, oh, error) && r.expect(":", error) && r.digits(2, om, error))) return fail(error);
    if (oh > 23 || om > 59) return fail("input is out of range");
    // The sign covers the minutes too: "-05:30" is -330.
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return fail("input contains invalid characters");
  }
  if (!r.at_end()) return fail("trailing input");
  // Second 60 is accepted for leap seconds and rolls over in the sum below, so 23:59:60 becomes
  // midnight of the next day.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60)
    return fail("input is out of range");
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // ok() knows the month lengths and leap years, so 30 February is refused here.
  if (!ymd.ok()) return fail("input is out of range");
  // Whole seconds first (they cannot overflow for four-digit years), then the nanosecond range of UtcTime
  // (about 1677 to 2262), so a date outside it is refused instead of wrapping around.
  const auto secs = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                    std::chrono::seconds(second) - std::chrono::minutes(offset_minutes);
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(UtcTime::duration::max()).count();
  const auto count = std::chrono::duration_cast<std::chrono::seconds>(secs.time_since_epoch()).count();
  // Refusing the limiting second itself leaves room for the nanoseconds added below, which stay
  // under one second.
  if (count >= kMaxSeconds || count <= -kMaxSeconds) return fail("input is out of range");
  return std::chrono::time_point_cast<UtcTime::duration>(secs) + std::chrono::nanoseconds(nanos);
}

}  // namespace tarvo
