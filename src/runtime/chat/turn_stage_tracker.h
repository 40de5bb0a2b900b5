#pragma once
// What a running turn is doing, told to everybody who watches it: a per-turn tracker that holds the current
// stage, mirrors it into <user root>/turn_stages/<conversation>.json and announces it on the event bus
// (TurnStageChanged), a heartbeat that refreshes file and listeners every 2 s (TurnHeartbeat), a guard that
// removes the file when the turn ends, and a one-shot emitter for stages announced outside a tracker.
// Nothing here fails a turn: every failure is a "[turn-stage]" warning and the turn goes on.
//
//   TurnStageTracker tracker(bus, conv_id, run_id);
//   tracker.set_file_location(turn_stage_path(user_root, conv_id));
//   co_await transition_turn_stage(tracker, turn_stage::Submitted{});
//   auto heartbeat = start_turn_stage_heartbeat(tracker, executor);
//   CleanupGuard guard = tracker.cleanup_guard();
//   ...
//   co_await end_turn_stage_tracking(std::move(heartbeat), std::move(guard));
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_handle.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/events/turn_stage.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime::chat {

inline constexpr std::chrono::seconds kTurnStageHeartbeatPeriod{2};
inline constexpr const char* kTurnStagesEnv = "TARVO_TURN_STAGES";

// The newest retry of the model call the turn waits for ("streaming:retry-reset"), kept with the stage so
// that a page loaded afterwards counts the retries as a page that watched them did.
struct StageRetry {
  std::uint32_t attempt = 0;
  std::string reason;  // the event's reason text ("upstream_busy", ...)

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("StageRetry", field("attempt", &StageRetry::attempt),
                         field("reason", &StageRetry::reason));
  }
  bool operator==(const StageRetry&) const = default;
};

// The stage file's record, keys in this order; pretty-printed with two spaces, no trailing newline.
struct PersistedTurnStage {
  std::uint32_t schema_version = 1;  // readers do not check it
  std::string conversation_id;
  std::string run_id;
  events::TurnStage stage;
  std::uint64_t stage_started_at_ms = 0;
  std::uint64_t turn_started_at_ms = 0;
  std::uint64_t last_heartbeat_at_ms = 0;
  std::optional<StageRetry> retry;  // absent until the model call of the stage is retried

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PersistedTurnStage", field("schemaVersion", &PersistedTurnStage::schema_version),
                         field("conversationId", &PersistedTurnStage::conversation_id),
                         field("runId", &PersistedTurnStage::run_id),
                         field("stage", &PersistedTurnStage::stage),
                         field("stageStartedAtMs", &PersistedTurnStage::stage_started_at_ms),
                         field("turnStartedAtMs", &PersistedTurnStage::turn_started_at_ms),
                         field("lastHeartbeatAtMs", &PersistedTurnStage::last_heartbeat_at_ms),
                         field("retry", &PersistedTurnStage::retry).skip_if_none());
  }
  bool operator==(const PersistedTurnStage&) const = default;
};

// The file's bytes. Fails only for texts JSON cannot carry (ids that are not UTF-8).
Result<std::string> serialize_persisted_turn_stage(const PersistedTurnStage& record);
// Strict: a missing or repeated key, a wrong type or an unknown stage kind makes the record unreadable;
// other keys are ignored.
Result<PersistedTurnStage> parse_persisted_turn_stage(std::string_view text);
// Reads and parses one stage file (blocking).
Result<PersistedTurnStage> read_persisted_turn_stage(const std::filesystem::path& file);

// False only when TARVO_TURN_STAGES is exactly "0", "no", "off", "false" or "FALSE"; read on every call.
bool turn_stages_enabled();
// The same for a given value of the variable (nullptr: unset).
bool turn_stages_enabled(const char* value);

// The stage and its start, shared by a tracker and its heartbeat.
struct TurnStageState {
  async::AsyncMutex lock;
  events::TurnStage stage = events::turn_stage::Submitted{};
  async::Clock::MonoTime stage_started{};
  std::uint64_t stage_started_at_ms = 0;
  std::optional<StageRetry> retry;  // cleared by every transition
};

class CleanupGuard;

// One per turn, owned by the turn driver. Disabled trackers (the switch off at creation) keep
// "submitted", write nothing, emit nothing and start no heartbeat.
class TurnStageTracker {
 public:
  // Enabled as turn_stages_enabled() answers now. `clock` gives both times and drives the heartbeat; it
  // must outlive the tracker and its heartbeat.
  TurnStageTracker(events::EventBus bus, std::string conversation_id, std::string run_id,
                   async::Clock& clock = async::system_clock());
  // With the switch given (for callers that decided it already).
  TurnStageTracker(events::EventBus bus, std::string conversation_id, std::string run_id, bool enabled,
                   async::Clock& clock = async::system_clock());

  // Set before the first transition; none writes no file.
  void set_file_location(std::optional<std::filesystem::path> location) { location_ = std::move(location); }
  const std::optional<std::filesystem::path>& file_location() const { return location_; }

  bool enabled() const { return enabled_; }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& run_id() const { return run_id_; }
  const events::EventBus& bus() const { return bus_; }
  async::Clock& clock() const { return *clock_; }
  async::Clock::MonoTime turn_started() const { return turn_started_; }
  std::uint64_t turn_started_at_ms() const { return turn_started_at_ms_; }
  const std::shared_ptr<TurnStageState>& state() const { return state_; }

  // A guard over a copy of the file location, made whether or not the tracker is enabled.
  CleanupGuard cleanup_guard() const;

 private:
  events::EventBus bus_;
  std::string conversation_id_;
  std::string run_id_;
  std::optional<std::filesystem::path> location_;
  async::Clock* clock_;
  async::Clock::MonoTime turn_started_;
  std::uint64_t turn_started_at_ms_;
  bool enabled_;
  std::shared_ptr<TurnStageState> state_;
};

// Removes the stage file when released or destroyed; a missing file is no failure, any other failure is
// the warning "[turn-stage] CleanupGuard drop: remove failed: ...".
class CleanupGuard {
 public:
  CleanupGuard() = default;
  explicit CleanupGuard(std::optional<std::filesystem::path> location) : location_(std::move(location)) {}
  CleanupGuard(CleanupGuard&& other) noexcept : location_(std::exchange(other.location_, std::nullopt)) {}
  CleanupGuard& operator=(CleanupGuard&& other) noexcept;
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() { release(); }

  // Removes the file now (once); later calls and the destructor do nothing.
  void release();
  const std::optional<std::filesystem::path>& location() const { return location_; }

 private:
  std::optional<std::filesystem::path> location_;
};

// The heartbeat task of one tracker. Destroying the handle aborts the task at once; stopping it with
// stop_turn_stage_heartbeat lets a write in progress finish and waits for the end, so that nothing writes
// the file after the owner's guard has removed it.
class TurnStageHeartbeat {
 public:
  TurnStageHeartbeat(async::TaskHandle task, CancelToken stop)
      : task_(std::move(task)), stop_(std::move(stop)) {}
  TurnStageHeartbeat(TurnStageHeartbeat&& other) noexcept
      : task_(std::move(other.task_)),
        stop_(std::move(other.stop_)),
        live_(std::exchange(other.live_, false)) {}
  TurnStageHeartbeat& operator=(TurnStageHeartbeat&& other) noexcept;
  TurnStageHeartbeat(const TurnStageHeartbeat&) = delete;
  TurnStageHeartbeat& operator=(const TurnStageHeartbeat&) = delete;
  ~TurnStageHeartbeat() { abort(); }

  void abort();
  const async::TaskHandle& task() const { return task_; }
  const CancelToken& stop_token() const { return stop_; }

 private:
  async::TaskHandle task_;
  CancelToken stop_;
  bool live_ = true;
  friend async::Task<void> stop_turn_stage_heartbeat(TurnStageHeartbeat heartbeat);
};

// Records the new stage (times taken before the lock), rewrites the file even for the same stage, and emits
// TurnStageChanged whatever the write did. Does nothing when the tracker is disabled. Never fails.
async::Task<void> transition_turn_stage(TurnStageTracker& tracker, events::TurnStage stage);

// Starts the heartbeat on `executor`: its first, immediate tick passes without work, then every 2 s it
// rewrites the file with the current stage (lastHeartbeatAtMs now) and emits TurnHeartbeat. None when the
// tracker is disabled.
std::optional<TurnStageHeartbeat> start_turn_stage_heartbeat(const TurnStageTracker& tracker,
                                                             async::Executor executor);
std::optional<TurnStageHeartbeat> spawn_turn_stage_heartbeat(const TurnStageTracker& tracker,
                                                             async::Executor executor);

// Keeps the tracker's stage told of the retries of its run's model calls: every "streaming:retry-reset" of
// the run on the tracker's bus becomes the stage's retry, which the next heartbeat writes to the file. The
// subscription lasts as long as the returned sink is held; none when the tracker is disabled.
std::shared_ptr<events::RuntimeEventSink> watch_turn_stage_retries(const TurnStageTracker& tracker);

// Ends the heartbeat after the tick in progress, if any, and waits until the task has ended.
async::Task<void> stop_turn_stage_heartbeat(TurnStageHeartbeat heartbeat);

// The end of a turn's tracking in the one safe order: the heartbeat stopped and awaited, then the file
// removed, so that no tick in between can write a stale stage back.
async::Task<void> end_turn_stage_tracking(std::optional<TurnStageHeartbeat> heartbeat, CleanupGuard guard);

// Announces `stage` to live listeners only: one TurnStageChanged with the wall-clock time now, no tracker
// touched and no file written. Dropped when turn_stages_enabled() is false. Never fails.
async::Task<void> emit_turn_stage_oneshot(events::EventBus bus, std::string conversation_id, std::string run_id,
                                          events::TurnStage stage);
// With the switch given (for callers that decided it already).
async::Task<void> emit_turn_stage_oneshot(events::EventBus bus, std::string conversation_id, std::string run_id,
                                          events::TurnStage stage, bool enabled);

// Milliseconds of a monotonic interval, 0 when `start` lies after `now`.
std::uint64_t elapsed_millis(async::Clock::MonoTime start, async::Clock::MonoTime now);

}  // namespace tarvo::runtime::chat
