#pragma once
// The clock storage stamps its records from: async::Clock, declared here without the coroutine headers
// (storage only reads its wall time), and the stamp text it gives. The system clock is every default;
// tests hand in a ManualClock so that two stamps differ without sleeping.
#include <string>

namespace tarvo::async {
class Clock;
Clock& system_clock();
}  // namespace tarvo::async

namespace tarvo::storage {

// The clock's wall time in the stored RFC 3339 form.
std::string stamp_now(const async::Clock& clock);

}  // namespace tarvo::storage
