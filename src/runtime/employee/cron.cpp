/*
 * Parses cron text into sets of allowed values and finds the next matching minute by stepping
 * through absolute time. Parsing splits the text into fields and each field into comma items, and
 * one bad item rejects the whole expression. The search packs the sets into bit masks, then
 * converts each candidate minute to wall-clock time through a cached zone offset and tests day,
 * hour and minute. Since the steps are absolute, clock changes show up as jumps in the wall-clock
 * reading and need no special case inside the loop.
 */
#include "runtime/employee/cron.h"

#include <array>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "common/digits.h"
#include "common/unicode.h"

namespace tarvo::runtime::employee {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Set = std::set<std::uint32_t>;

// Adds the values of one item to `out`, or returns false when the item is malformed or out of
// range. The caller drops the whole set on false.
bool add_item(std::string_view item, std::uint32_t min, std::uint32_t max, bool seven_is_sunday, Set& out) {
  // The mapping runs before the range check, otherwise 7 would fail against the weekday maximum of
  // 6.
  auto sunday = [&](std::uint32_t v) { return seven_is_sunday && v == 7 ? 0u : v; };
  if (item == "*") {
    for (std::uint32_t v = min; v <= max; ++v) out.insert(v);
    return true;
  }
  if (item.starts_with("*/")) {
    auto step = parse_unsigned<std::uint32_t>(item.substr(2));
    if (!step || *step == 0) return false;
    for (std::uint64_t v = min; v <= max; v += *step) out.insert(static_cast<std::uint32_t>(v));
    return true;
  }
  if (auto dash = item.find('-'); dash != std::string_view::npos) {
    auto a = parse_unsigned<std::uint32_t>(item.substr(0, dash));
    auto b = parse_unsigned<std::uint32_t>(item.substr(dash + 1));
    if (!a || !b) return false;
    const std::uint32_t lo = sunday(*a), hi = sunday(*b);
    // A reversed range such as "22-2" is refused; it does not wrap past the maximum.
    if (hi > max || lo < min || lo > hi) return false;
    for (std::uint32_t v = lo; v <= hi; ++v) out.insert(v);
    return true;
  }
  auto n = parse_unsigned<std::uint32_t>(item);
  if (!n) return false;
  const std::uint32_t v = sunday(*n);
  if (v < min || v > max) return false;
  out.insert(v);
  return true;
}

// The pieces are views into `text`, so they are valid only as long as its characters are. Runs of
// white space count as one separator.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // next_scalar advances `pos`, so the start of the character is kept to end the piece before a
    // separator of several bytes.
    const std::size_t at = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (unicode::is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::uint64_t bits_of(const Set& set) {
  std::uint64_t bits = 0;
  // Shifting a 64-bit value by 64 or more is undefined, so larger values in a hand-filled schedule
  // are ignored.
  for (auto v : set)
    if (v < 64) bits |= std::uint64_t{1} << v;
  return bits;
}

bool has(std::uint64_t bits, unsigned v) { return (bits >> v) & 1u; }

// The schedule as bit sets, for a walk that reads each minute with a few shifts.
struct Matcher {
  std::uint64_t minutes, hours, days_of_month, months, days_of_week;
  bool dom_restricted, dow_restricted;
  // Whether a day field is restricted is judged by the number of its values, so "1-31" behaves
  // exactly like "*".
  explicit Matcher(const CronSchedule& s)
      : minutes(bits_of(s.minutes)),
        hours(bits_of(s.hours)),
        days_of_month(bits_of(s.days_of_month)),
        months(bits_of(s.months)),
        days_of_week(bits_of(s.days_of_week)),
        dom_restricted(s.days_of_month.size() != 31),
        dow_restricted(s.days_of_week.size() != 7) {}

  bool day_matches(unsigned day, unsigned month, unsigned weekday) const {
    if (!has(months, month)) return false;
    const bool dom = has(days_of_month, day), dow = has(days_of_week, weekday);
    // When both day fields are restricted, either one is enough: "0 0 13 * 5" matches every 13th
    // and every Friday.
    if (dom_restricted && dow_restricted) return dom || dow;
    if (dom_restricted) return dom;
    if (dow_restricted) return dow;
    return true;
  }
};

// The offset in force at an instant, remembered for the span in which it holds.
class OffsetCache {
 public:
  explicit OffsetCache(const date::time_zone* zone) : zone_(zone) {}
  seconds at(date::sys_seconds t) {
    // Here a null zone means an offset of zero, that is UTC.
    if (zone_ == nullptr) return seconds{0};
    // The span is half-open: its end instant already belongs to the next offset and forces a new
    // look-up.
    if (!valid_ || t < begin_ || t >= end_) {
      const auto info = zone_->get_info(t);
      begin_ = info.begin;
      end_ = info.end;
      offset_ = info.offset;
      valid_ = true;
    }
    return offset_;
  }

 private:
  const date::time_zone* zone_;
  bool valid_ = false;
  date::sys_seconds begin_{}, end_{};
  seconds offset_{0};
};

// The instant of a wall-clock minute: the earlier one when it occurs twice, the end of the gap when the
// clocks skip it.
date::sys_seconds instant_of(date::local_seconds local, const date::time_zone* zone) {
  if (zone == nullptr) return date::sys_seconds{local.time_since_epoch()};
  const auto info = zone->get_info(local);
  switch (info.result) {
    case date::local_info::nonexistent:
      // For a skipped time `first` describes the period before the change, so its end is the
      // instant the clocks jump.
      return info.first.end;
    case date::local_info::ambiguous:
    case date::local_info::unique:
    default:
      // Wall-clock time minus offset gives the instant: 09:00 at +8 hours is 01:00 UTC. For a
      // repeated time `first` holds the offset before the change, which yields the earlier
      // instant.
      return date::sys_seconds{local.time_since_epoch() - info.first.offset};
  }
}

}  // namespace

std::optional<Set> parse_cron_field(std::string_view text, std::uint32_t min, std::uint32_t max,
                                    bool seven_is_sunday) {
  Set out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    // An empty item is an error, so "1,,2", a trailing comma and an empty field are all refused.
    if (item.empty() || !add_item(item, min, max, seven_is_sunday, out)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<CronSchedule> parse_cron_expression(std::string_view text) {
  const auto pieces = split_white_space(text);
  if (pieces.size() != 5) return std::nullopt;
  CronSchedule s;
  struct Bounds {
    Set CronSchedule::*member;
    std::uint32_t min, max;
    bool sunday;
  };
  // The rows follow the order of the fields in the text, since piece i is parsed with row i and
  // stored through its member pointer.
  static constexpr std::array<Bounds, 5> kFields{{{&CronSchedule::minutes, 0, 59, false},
                                                  {&CronSchedule::hours, 0, 23, false},
                                                  {&CronSchedule::days_of_month, 1, 31, false},
                                                  {&CronSchedule::months, 1, 12, false},
                                                  {&CronSchedule::days_of_week, 0, 6, true}}};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto set = parse_cron_field(pieces[i], kFields[i].min, kFields[i].max, kFields[i].sunday);
    if (!set) return std::nullopt;
    s.*(kFields[i].member) = std::move(*set);
  }
  return s;
}

std::optional<std::chrono::system_clock::time_point> next_cron_fire_at(
    const CronSchedule& schedule, std::chrono::system_clock::time_point after, const date::time_zone* zone) {
  if (zone == nullptr) zone = machine_local_zone();
  const Matcher match(schedule);
  OffsetCache offsets(zone);

  // The first whole wall-clock minute after `after`, back in absolute time.
  const auto first = date::floor<seconds>(after + minutes{1});
  // The floor is taken in local time so that candidates fall on wall-clock minutes. From 10:00:30,
  // adding a minute gives 10:01:30 and the floor 10:01; from exactly 10:00:00 it also gives 10:01,
  // so the start itself is not returned.
  const auto local_first =
      date::floor<minutes>(date::local_seconds{first.time_since_epoch() + offsets.at(first)});
  date::sys_seconds candidate = instant_of(local_first, zone);

  date::local_days day_cached{};
  bool day_known = false, day_ok = false;
  // The step sits in the loop header so that each `continue` still advances. The bound ends the
  // search for dates that do not exist, such as 30 February.
  for (std::uint32_t i = 0; i < kCronSearchMinutes; ++i, candidate += minutes{1}) {
    if (candidate <= after) continue;  // the earlier instant of a repeated minute lies before the start
    const date::local_seconds local{candidate.time_since_epoch() + offsets.at(candidate)};
    const auto day = date::floor<date::days>(local);
    // The day test is repeated only when the local date changes, not for each of its minutes.
    if (!day_known || day != day_cached) {
      const date::year_month_day ymd(day);
      // c_encoding numbers Sunday as 0, which agrees with days_of_week.
      day_ok = match.day_matches(static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                                 date::weekday(day).c_encoding());
      day_cached = day;
      day_known = true;
    }
    if (!day_ok) continue;
    // Minutes since local midnight are split into hour and minute: 09:30 is 570, giving 570 / 60 =
    // 9 and 570 % 60 = 30.
    const auto in_day = date::floor<minutes>(local - day).count();
    if (has(match.hours, static_cast<unsigned>(in_day / 60)) &&
        has(match.minutes, static_cast<unsigned>(in_day % 60)))
      return std::chrono::time_point_cast<std::chrono::system_clock::duration>(candidate);
  }
  return std::nullopt;
}

}  // namespace tarvo::runtime::employee
