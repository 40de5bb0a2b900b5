#pragma once
// The keep-awake worker: one thread, "tarvo-power-assertion", makes every change of the machine's
// execution state, in the order the callers sent them; the settings save, sign-in, sign-out and the start
// only send it commands. Dropping the state sends Shutdown and waits for the thread, which clears the
// request on its way out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/thread.h"

namespace tarvo::web_api {

inline constexpr const char* kPowerAssertionThreadName = "tarvo-power-assertion";
inline constexpr std::size_t kPowerAssertionStackBytes = 2 * 1024 * 1024;

struct PowerAssertionCommand {
  enum class Kind { Set, Shutdown };
  Kind kind = Kind::Set;
  bool enabled = false;
};

struct PowerCommandChannel;

// The sending end of the worker's unbounded command channel and its thread.
class PowerAssertionThread {
 public:
  PowerAssertionThread(std::shared_ptr<PowerCommandChannel> channel, platform::NativeThread thread);
  PowerAssertionThread(PowerAssertionThread&&) noexcept;
  PowerAssertionThread& operator=(PowerAssertionThread&&) = delete;
  // Sends Shutdown, then waits for the thread's end.
  ~PowerAssertionThread();

  // False when the worker has gone (nothing receives any more).
  bool send(PowerAssertionCommand command);
  void stop();  // the drop's work, done early; the thread stays stored as gone

 private:
  std::shared_ptr<PowerCommandChannel> channel_;
  platform::NativeThread thread_;
};

class PowerAssertionState {
 public:
  PowerAssertionState() = default;
  ~PowerAssertionState();

  // Ends the worker as dropping the state would (Shutdown, then the join); later calls fail as a gone worker
  // does. For the server's stop: blocks, so callers run it on a blocking worker.
  void shutdown();

 private:
  friend Status power_assertion_worker(PowerAssertionState& state, bool enabled);
  std::mutex mutex_;
  std::optional<PowerAssertionThread> thread_;  // guarded by `mutex_`; empty until the first request
};

// Starts the worker on first use (whatever `enabled` is), then sends Set with the flag. Failures:
// "failed to spawn power assertion thread: " + the system's text (the state stays empty, the next call tries
// again), "failed to update power assertion: sending on a closed channel" once the worker has gone.
// Never blocks beyond the thread start.
Status power_assertion_worker(PowerAssertionState& state, bool enabled);

}  // namespace tarvo::web_api
