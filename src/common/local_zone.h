#pragma once
// The machine's time zone through the system's time-zone database: employee schedules read wall-clock
// minutes in it, export archives their local times and the log lines stamped in local time.
#include <chrono>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace tarvo {

// The zone of that name in the system's time-zone database, or null.
const date::time_zone* find_time_zone(std::string_view name);
// The machine's local zone: TZ when it names a zone, else /etc/localtime, else UTC; null only when the
// database has none of them.
const date::time_zone* machine_local_zone();

// The local zone's offset from UTC at that instant (zero without a zone).
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point at);
// The instant a local wall-clock time (given as if it were UTC) stands for: the earlier one when the clock
// shows it twice, none when the clock skips it.
std::optional<std::chrono::system_clock::time_point> local_wall_time_instant(std::chrono::sys_seconds wall);
// The same in a zone already looked up (null: UTC), for callers that convert many times.
std::optional<std::chrono::system_clock::time_point> local_wall_time_instant(std::chrono::sys_seconds wall,
                                                                             const date::time_zone* zone);

}  // namespace tarvo
