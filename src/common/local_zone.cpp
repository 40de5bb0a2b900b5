/*
 * Finds a time zone and converts between UTC instants and wall-clock times in it. Failed lookups
 * by name become null instead of exceptions, and both conversions read a null zone as UTC.
 */
#include "common/local_zone.h"

#include <cstdlib>

#include <date/tz.h>

namespace tarvo {

const date::time_zone* find_time_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* machine_local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    // Reduces the accepted spellings to a bare database name, so
    // ":/usr/share/zoneinfo/Europe/Berlin" is looked up as "Europe/Berlin". A value that still
    // names no zone falls through to the system's setting.
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kDatabase = "/usr/share/zoneinfo/";
    if (name.starts_with(kDatabase)) name.remove_prefix(kDatabase.size());
    if (const auto* zone = find_time_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (...) {
    return find_time_zone("UTC");
  }
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at) {
  const date::time_zone* zone = machine_local_zone();
  if (zone == nullptr) return std::chrono::seconds{0};
  return zone->get_info(date::floor<std::chrono::seconds>(at)).offset;
}

std::optional<std::chrono::system_clock::time_point> local_wall_time_instant(std::chrono::sys_seconds wall) {
  return local_wall_time_instant(wall, machine_local_zone());
}

std::optional<std::chrono::system_clock::time_point> local_wall_time_instant(std::chrono::sys_seconds wall,
                                                                             const date::time_zone* zone) {
  if (zone == nullptr) return wall;
  // The same count of seconds is relabelled as local time, unshifted; the offset comes off at the
  // end, so 12:00 at +02:00 gives 10:00 UTC.
  const date::local_seconds local{wall.time_since_epoch()};
  const date::local_info info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For an ambiguous time `first` is the earlier of the two instants.
  return date::sys_seconds{local.time_since_epoch() - info.first.offset};
}

}  // namespace tarvo
