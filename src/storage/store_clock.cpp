/*
 * Reads the clock's wall time once per call and formats it.
 */
#include "storage/store_clock.h"

#include "common/async/clock.h"
#include "common/time_text.h"

namespace tarvo::storage {

std::string stamp_now(const async::Clock& clock) { return format_rfc3339(clock.wall_now()); }

}  // namespace tarvo::storage
