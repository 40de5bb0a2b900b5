/*
 * Keeps one shared stage state per turn: transitions and the retry sink change it under its async
 * lock, and a heartbeat task reads it under the same lock. Transition and heartbeat each turn what
 * they hold into a JSON record, hand the file write to a blocking runner and then emit an event,
 * so a failed write costs a warning but not the event. The heartbeat works from copies taken when
 * it starts, so the file location has to be set before that. At the end the heartbeat is cancelled
 * and joined before the guard removes the file.
 */
#include "runtime/chat/turn_stage_tracker.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/async/cancelled.h"
#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "logging/logging.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::runtime::chat::turn_stage";

// A time before the epoch becomes 0; cast straight to unsigned, -5 ms would turn into a number
// near 2^64.
std::uint64_t wall_millis(async::Clock::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What the heartbeat task needs, copied out of the tracker so that the task outlives nothing it uses.
struct HeartbeatContext {
  events::EventBus bus;
  std::string conversation_id;
  std::string run_id;
  // Copied at start: a location set on the tracker later does not reach a running heartbeat.
  std::optional<fs::path> location;
  async::Clock* clock;
  async::Clock::MonoTime turn_started;
  std::uint64_t turn_started_at_ms;
  // Shared, not copied: the loop sees each later transition through it, and the state stays alive
  // even if the tracker goes first.
  std::shared_ptr<TurnStageState> state;
};

// Both parameters are taken by value because they live in the coroutine's frame; references would
// dangle once the starting function has returned.
async::Task<void> heartbeat_loop(HeartbeatContext ctx, CancelToken stop) {
  async::Interval ticks(kTurnStageHeartbeatPeriod, async::MissedTicks::Skip, *ctx.clock);
  co_await ticks.tick();  // the first tick is immediate: the first heartbeat comes one period later
  for (;;) {
    // The stop token comes first, so it wins when a tick is ready too. It is looked at only here:
    // a beat already begun still does its write and its emit.
    auto woke = co_await async::select_biased(async::cancelled(stop), ticks.tick());
    if (woke.index() == 0) co_return;
    events::TurnStage stage;
    std::uint64_t stage_started_at_ms = 0;
    async::Clock::MonoTime stage_started;
    std::optional<StageRetry> retry;
    {
      // The four fields are copied under one lock, so the start times and the retry belong to the
      // stage read with them. The lock is gone before the file write, so a transition never waits
      // for the disk.
      auto guard = co_await ctx.state->lock.lock();
      stage = ctx.state->stage;
      stage_started = ctx.state->stage_started;
      stage_started_at_ms = ctx.state->stage_started_at_ms;
      retry = ctx.state->retry;
    }
    // Read once, before the write, so that both durations end at the same instant and leave out
    // the time the write takes. For a turn begun at 0 s and a stage begun at 3 s, a beat at 10 s
    // reports 7000 and 10000.
    const auto now = ctx.clock->now();
    if (ctx.location) {
      // Filled by position: the values must follow the field order of PersistedTurnStage, starting
      // with the schema version.
      PersistedTurnStage record{1,
                                ctx.conversation_id,
                                ctx.run_id,
                                stage,
                                stage_started_at_ms,
                                ctx.turn_started_at_ms,
                                wall_millis(ctx.clock->wall_now()),
                                std::move(retry)};
      auto bytes = serialize_persisted_turn_stage(record);
      if (!bytes) {
        TLOG_WARN(kLogTarget, "[turn-stage] heartbeat persist serialize failed: {}",
                  bytes.error().full_text());
      } else {
        auto write = [file = *ctx.location, text = std::move(*bytes)] {
          return storage::write_atomic(file, text);
        };
        Status written = co_await async::run_blocking(std::move(write));
        if (!written)
          TLOG_WARN(kLogTarget, "[turn-stage] heartbeat persist write failed: {}",
                    written.error().full_text());
      }
    }
    // Built before the await: g++ 12 destroys some temporaries of a co_await expression twice.
    events::RuntimeEvent beat =
        events::event::TurnHeartbeat{elapsed_millis(stage_started, now), elapsed_millis(ctx.turn_started, now)};
    auto envelope = events::build_runtime_event_envelope(ctx.conversation_id, ctx.run_id, std::move(beat));
    // Emitted also when there is no file location or the write failed; listeners do not depend on
    // the file.
    Status emitted = co_await events::emit_runtime_event(ctx.bus, std::move(envelope));
    if (!emitted)
      TLOG_WARN(kLogTarget, "[turn-stage] heartbeat emit failed: {}", emitted.error().full_text());
  }
}

// Notes the retries of one run's model calls in the stage the run's tracker keeps.
class RetryWatch final : public events::RuntimeEventSink {
 public:
  RetryWatch(std::string run_id, std::shared_ptr<TurnStageState> state)
      : run_id_(std::move(run_id)), state_(std::move(state)) {}

  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope> envelope) override {
    const auto* reset = std::get_if<events::event::StreamRetryReset>(&envelope->event);
    // Other events and other runs' retries are answered with success, since ignoring them is no
    // error.
    if (reset == nullptr || envelope->run_id != run_id_) co_return Status{};
    StageRetry retry{reset->attempt, std::string(events::stream_reset_reason_text(reset->reason))};
    auto guard = co_await state_->lock.lock();
    // Only the newest retry is kept: attempt 2 replaces attempt 1. Nothing is written or emitted
    // here.
    state_->retry = std::move(retry);
    co_return Status{};
  }

 private:
  std::string run_id_;
  std::shared_ptr<TurnStageState> state_;
};

}  // namespace

std::shared_ptr<events::RuntimeEventSink> watch_turn_stage_retries(const TurnStageTracker& tracker) {
  if (!tracker.enabled()) return nullptr;
  // The sink holds the state and a copy of the run id, not the tracker, so it may outlive the
  // tracker.
  auto sink = std::make_shared<RetryWatch>(tracker.run_id(), tracker.state());
  events::subscribe_runtime_events(tracker.bus(), sink);
  return sink;
}

Result<std::string> serialize_persisted_turn_stage(const PersistedTurnStage& record) {
  // Turns the exception into a Result, so the coroutines that call this can log it and go on
  // instead of throwing into the turn.
  try {
    return to_json_pretty(record);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<PersistedTurnStage> parse_persisted_turn_stage(std::string_view text) {
  return from_json_text<PersistedTurnStage>(text);
}

Result<PersistedTurnStage> read_persisted_turn_stage(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + file.string());
  return parse_persisted_turn_stage(text);
}

bool turn_stages_enabled() { return turn_stages_enabled(std::getenv(kTurnStagesEnv)); }

// Unset means on, and the comparison is exact: "False", "OFF" or "NO" leave tracking on.
bool turn_stages_enabled(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "FALSE");
}

// The first test keeps a negative interval from wrapping around as unsigned. The rest is cut, not
// rounded: 2.3456789 s gives 2 s and 345678900 ns, so 2000 + 345 = 2345.
std::uint64_t elapsed_millis(async::Clock::MonoTime start, async::Clock::MonoTime now) {
  if (start >= now) return 0;
  auto d = now - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
}

// The environment is read once, here; changing the variable later does not switch an existing
// tracker.
TurnStageTracker::TurnStageTracker(events::EventBus bus, std::string conversation_id, std::string run_id,
                                   async::Clock& clock)
    : TurnStageTracker(std::move(bus), std::move(conversation_id), std::move(run_id), turn_stages_enabled(),
                       clock) {}

TurnStageTracker::TurnStageTracker(events::EventBus bus, std::string conversation_id, std::string run_id,
                                   bool enabled, async::Clock& clock)
    : bus_(std::move(bus)),
      conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)),
      clock_(&clock),
      turn_started_(clock.now()),
      turn_started_at_ms_(wall_millis(clock.wall_now())),
      enabled_(enabled),
      state_(std::make_shared<TurnStageState>()) {
  // The first stage starts with the turn, so both pairs of times are equal until the first
  // transition.
  state_->stage_started = turn_started_;
  state_->stage_started_at_ms = turn_started_at_ms_;
}

// Takes the location as it is now: a guard made before set_file_location removes nothing.
CleanupGuard TurnStageTracker::cleanup_guard() const { return CleanupGuard(location_); }

CleanupGuard& CleanupGuard::operator=(CleanupGuard&& other) noexcept {
  // Without this test a self-move would delete the very file the guard is keeping.
  if (this != &other) {
    release();
    // A moved-from optional still counts as holding a value, so the source is emptied explicitly;
    // otherwise its destructor would try a removal too.
    location_ = std::exchange(other.location_, std::nullopt);
  }
  return *this;
}

void CleanupGuard::release() {
  // Emptied before the removal, which makes every later call return at the next line, even after a
  // failure.
  auto location = std::exchange(location_, std::nullopt);
  if (!location) return;
  std::error_code ec;
  // The error_code form reports failures without throwing, which matters because the destructor
  // calls this.
  fs::remove(*location, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    TLOG_WARN(kLogTarget, "[turn-stage] CleanupGuard drop: remove failed: {}", ec.message());
}

TurnStageHeartbeat& TurnStageHeartbeat::operator=(TurnStageHeartbeat&& other) noexcept {
  if (this != &other) {
    // The task held so far is aborted first; otherwise it would lose its owner and its handle.
    abort();
    task_ = std::move(other.task_);
    stop_ = std::move(other.stop_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

void TurnStageHeartbeat::abort() {
  // False after a move, a stop or an earlier abort, when this handle no longer has a task to end.
  if (!live_) return;
  live_ = false;
  task_.abort();
}

// The tracker is taken by reference and used after each await, so it must stay alive until the
// returned task has finished.
async::Task<void> transition_turn_stage(TurnStageTracker& tracker, events::TurnStage stage) {
  if (!tracker.enabled()) co_return;
  // Wall time goes into the file and the event; monotonic time serves only for durations, which
  // clock adjustments must not bend.
  const auto wall = wall_millis(tracker.clock().wall_now());
  const auto mono = tracker.clock().now();
  {
    auto guard = co_await tracker.state()->lock.lock();
    tracker.state()->stage = stage;
    tracker.state()->stage_started = mono;
    tracker.state()->stage_started_at_ms = wall;
    tracker.state()->retry.reset();  // a retry belongs to the stage it happened in
  }
  if (const auto& location = tracker.file_location()) {
    // The same wall time serves as stage start and last heartbeat, and the retry is empty,
    // matching the state just set.
    PersistedTurnStage record{
        1, tracker.conversation_id(), tracker.run_id(), stage, wall, tracker.turn_started_at_ms(), wall, {}};
    auto bytes = serialize_persisted_turn_stage(record);
    if (!bytes) {
      TLOG_WARN(kLogTarget, "[turn-stage] persist serialize failed: {}", bytes.error().full_text());
    } else {
      // Folder creation and write form one blocking job that owns its path and text. An existing
      // folder is no error, so this works for every transition.
      auto write = [file = *location, text = std::move(*bytes)]() -> Status {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return fail("mkdir " + file.parent_path().string() + " failed: " + ec.message());
        auto written = storage::write_atomic(file, text);
        if (!written) return fail("persist write failed: " + written.error().full_text());
        return {};
      };
      Status written = co_await async::run_blocking(std::move(write));
      if (!written) TLOG_WARN(kLogTarget, "[turn-stage] {}", written.error().full_text());
    }
  }
  // The stage is moved only here, after the state and the record have taken their copies.
  events::RuntimeEvent changed = events::event::TurnStageChanged{std::move(stage), wall};
  auto envelope =
      events::build_runtime_event_envelope(tracker.conversation_id(), tracker.run_id(), std::move(changed));
  Status emitted = co_await events::emit_runtime_event(tracker.bus(), std::move(envelope));
  if (!emitted)
    TLOG_WARN(kLogTarget, "[turn-stage] emit TurnStageChanged failed: {}", emitted.error().full_text());
}

std::optional<TurnStageHeartbeat> start_turn_stage_heartbeat(const TurnStageTracker& tracker,
                                                             async::Executor executor) {
  if (!tracker.enabled()) return std::nullopt;
  HeartbeatContext ctx{tracker.bus(),
                       tracker.conversation_id(),
                       tracker.run_id(),
                       tracker.file_location(),
                       &tracker.clock(),
                       tracker.turn_started(),
                       tracker.turn_started_at_ms(),
                       tracker.state()};
  // The loop and the handle hold copies of this token; cancelling through the handle is what ends
  // the loop.
  CancelToken stop;
  auto task = async::spawn(std::move(executor), heartbeat_loop(std::move(ctx), stop));
  return TurnStageHeartbeat(std::move(task), std::move(stop));
}

std::optional<TurnStageHeartbeat> spawn_turn_stage_heartbeat(const TurnStageTracker& tracker,
                                                             async::Executor executor) {
  return start_turn_stage_heartbeat(tracker, std::move(executor));
}

async::Task<void> stop_turn_stage_heartbeat(TurnStageHeartbeat heartbeat) {
  heartbeat.live_ = false;  // a stopped heartbeat is not aborted behind the caller's back
  // Must come before the join: the loop returns only on this token, so joining first would wait
  // without end.
  heartbeat.stop_.cancel();
  (void)co_await heartbeat.task_.join();  // ends as stopped; aborted or failed tasks have ended all the same
}

async::Task<void> end_turn_stage_tracking(std::optional<TurnStageHeartbeat> heartbeat, CleanupGuard guard) {
  if (heartbeat) co_await stop_turn_stage_heartbeat(std::move(*heartbeat));
  // Released by hand so that the file is removed before the caller resumes, not whenever the
  // parameter is destroyed.
  guard.release();
}

async::Task<void> emit_turn_stage_oneshot(events::EventBus bus, std::string conversation_id, std::string run_id,
                                          events::TurnStage stage) {
  // Not a coroutine itself: the switch is read when this is called, not when the task is awaited.
  return emit_turn_stage_oneshot(std::move(bus), std::move(conversation_id), std::move(run_id), std::move(stage),
                                 turn_stages_enabled());
}

async::Task<void> emit_turn_stage_oneshot(events::EventBus bus, std::string conversation_id, std::string run_id,
                                          events::TurnStage stage, bool enabled) {
  if (!enabled) co_return;
  // No tracker is involved, so the time comes from the system clock.
  const auto wall = wall_millis(async::system_clock().wall_now());
  events::RuntimeEvent changed = events::event::TurnStageChanged{std::move(stage), wall};
  auto envelope =
      events::build_runtime_event_envelope(std::move(conversation_id), std::move(run_id), std::move(changed));
  Status emitted = co_await events::emit_runtime_event(std::move(bus), std::move(envelope));
  if (!emitted) TLOG_WARN(kLogTarget, "[turn-stage] emit_stage_oneshot failed: {}", emitted.error().full_text());
}

}  // namespace tarvo::runtime::chat
