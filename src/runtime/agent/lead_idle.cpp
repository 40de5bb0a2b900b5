/*
 * Keeps two maps keyed by lead, the turn state and a flag for messages that came during a turn,
 * and uses them to decide who starts the next turn. enqueue wakes a lead that is not running
 * through the installed function; for a running one it sets the flag, which mark_idle later hands
 * to its caller. An asynchronous mutex covers both maps, while a plain mutex covers just the wake
 * function and is never held across a suspension.
 */
#include "runtime/agent/lead_idle.h"

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "logging/logging.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::agent {
namespace {

constexpr const char* kTarget = "app_lib::runtime::agent::lead_idle";

void record(std::string_view event, const SessionAgentKey& key, nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), key.session_id);
  entry = logging::telemetry::diagnostic_entry_with_agent_id(std::move(entry), key.agent_id);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

}  // namespace

void LeadIdleSupervisor::set_wake_fn(LeadWakeFn fn) {
  std::lock_guard lock(wake_mutex_);
  // Installing an empty function leaves the slot empty, so a later call can still fill it.
  if (wake_fn_) {
    TLOG_WARN(kTarget, "[LeadIdleSupervisor] set_wake_fn called twice; second call ignored");
    return;
  }
  wake_fn_ = std::move(fn);
}

bool LeadIdleSupervisor::has_wake_fn() const {
  std::lock_guard lock(wake_mutex_);
  return static_cast<bool>(wake_fn_);
}

async::Task<bool> LeadIdleSupervisor::enqueue(std::string team_name, SessionAgentKey key) {
  bool was_running = false;
  {
    auto guard = co_await mutex_.lock();
    auto it = states_.find(key);
    // A lead with no entry yet, or one stored as Idle, IdleWithPending or ForegroundRemote, counts
    // as not running and takes the wake path.
    was_running = it != states_.end() && it->second == LeadState::Running;
    if (was_running) {
      pending_[key] = true;
    } else {
      // Claiming Running before the lock is released sends a second message down the pending
      // branch even if the woken turn has not begun, so two quick messages cause one wake.
      states_[key] = LeadState::Running;
      pending_[key] = false;
    }
  }
  if (was_running) {
    TLOG_INFO(kTarget,
              "[LeadIdleSupervisor] enqueue already-running session={} agent={} team={} pending=true",
              key.session_id, key.agent_id, team_name);
    record("agent.lead_idle.enqueue", key,
           {{"team", team_name}, {"transition", "already_running_pending_recorded"}});
    co_return false;
  }
  // The function is copied out and called with neither mutex held, so it can call back into this
  // object without deadlocking.
  LeadWakeFn wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = wake_fn_;
  }
  TLOG_INFO(kTarget, "[LeadIdleSupervisor] enqueue idle->running session={} agent={} team={}", key.session_id,
            key.agent_id, team_name);
  record(
      "agent.lead_idle.enqueue", key,
      {{"team", team_name}, {"transition", "idle_to_running"}, {"wake_fn_fired", static_cast<bool>(wake)}});
  if (wake) wake(key.session_id, key.agent_id, std::move(team_name));
  co_return true;
}

async::Task<void> LeadIdleSupervisor::mark_running(SessionAgentKey key) {
  {
    auto guard = co_await mutex_.lock();
    states_[key] = LeadState::Running;
    // Resetting the flag makes the next mark_idle report just the messages enqueued after this
    // point.
    pending_[key] = false;
  }
  TLOG_INFO(kTarget, "[LeadIdleSupervisor] mark_running session={} agent={}", key.session_id, key.agent_id);
  record("agent.lead_idle.mark_running", key, {{"state", "running"}});
}

async::Task<bool> LeadIdleSupervisor::mark_idle(SessionAgentKey key, LeadState idle) {
  auto guard = co_await mutex_.lock();
  bool pending = false;
  // Reads and clears in one step: after two enqueues during a turn the first mark_idle returns
  // true, and a second one right after it returns false.
  if (auto it = pending_.find(key); it != pending_.end()) pending = std::exchange(it->second, false);
  if (idle == LeadState::ForegroundRemote) {
    // This state has no pending variant, so the return value alone tells the caller that a message
    // waits.
    states_[key] = LeadState::ForegroundRemote;
  } else {
    states_[key] = pending ? LeadState::IdleWithPending : LeadState::Idle;
  }
  TLOG_INFO(kTarget, "[LeadIdleSupervisor] mark_idle session={} agent={} pending={}", key.session_id,
            key.agent_id, pending ? "true" : "false");
  record("agent.lead_idle.mark_idle", key, {{"pending", pending}, {"state", "idle"}});
  co_return pending;
}

async::Task<std::pair<std::optional<LeadState>, bool>> LeadIdleSupervisor::inspect(SessionAgentKey key) {
  auto guard = co_await mutex_.lock();
  std::optional<LeadState> state;
  if (auto it = states_.find(key); it != states_.end()) state = it->second;
  auto it = pending_.find(key);
  co_return std::pair{state, it != pending_.end() && it->second};
}

}  // namespace tarvo::runtime::agent
