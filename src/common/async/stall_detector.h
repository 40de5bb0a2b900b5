#pragma once
// StallDetector: notices an I/O thread kept by one handler longer than a bound, and tells with that
// thread's stack. A watchdog thread posts a probe to the io_context every quarter bound; a probe still
// queued a bound after it was posted means the I/O thread has not come back to its queue, so the
// watchdog asks the thread for its stack (a signal whose handler records a backtrace) and reports it.
// Exact on a runtime with one I/O thread (how tests run coroutine code); with several threads it sees a
// stall only once all of them are held. Opt-in per runtime (Runtime::Options::stall_detector).
#include <chrono>
#include <functional>
#include <string>

namespace tarvo::async {

struct StallReport {
  std::chrono::milliseconds held{0};  // how long the probe waited when the stall was seen
  std::string trace;                  // the held I/O threads' stacks, one frame a line
  std::string text() const;           // "I/O thread held for at least <n> ms by one handler:\n<trace>"
};

struct StallDetectorOptions {
  std::chrono::milliseconds bound{100};
  // Called on the watchdog thread, once per stall. Unset: the report goes to stderr.
  std::function<void(const StallReport&)> on_stall;
};

}  // namespace tarvo::async
