#pragma once
// Whether each team lead is in a turn, and whether a message reached it meanwhile. A message for an idle
// lead starts a continuation turn through the wake function; one for a running lead is remembered until
// the turn's end marks the lead idle. The state test and the pending update happen under one lock, so a
// message that arrives while a turn is ending is either seen by mark_idle or wakes the lead.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"

namespace tarvo::runtime::agent {

enum class LeadState { Idle, IdleWithPending, ForegroundRemote, Running };

struct SessionAgentKey {
  std::string session_id;
  std::string agent_id;
  auto operator<=>(const SessionAgentKey&) const = default;
};

// Called with the session id, the lead agent id and the team name.
using LeadWakeFn = std::function<void(std::string, std::string, std::string)>;

class LeadIdleSupervisor {
 public:
  // Installs the wake function once; a second call is ignored with a warning.
  void set_wake_fn(LeadWakeFn fn);
  bool has_wake_fn() const;

  // After a message was put into the lead's inbox. True when this call moved the lead to running (the wake
  // function, when installed, was called after the lock was released); false when it was already running
  // and the message is now recorded as pending.
  async::Task<bool> enqueue(std::string team_name, SessionAgentKey key);
  async::Task<void> mark_running(SessionAgentKey key);
  // Clears the pending flag and answers whether it was set; the caller then resumes the lead itself.
  // `idle` is Idle or ForegroundRemote; Idle is stored as IdleWithPending when a message was pending.
  async::Task<bool> mark_idle(SessionAgentKey key, LeadState idle = LeadState::Idle);

  // For tests and diagnostics: the stored state (none when never seen) and pending flag.
  async::Task<std::pair<std::optional<LeadState>, bool>> inspect(SessionAgentKey key);

 private:
  async::AsyncMutex mutex_;  // over both maps
  std::map<SessionAgentKey, LeadState> states_;
  std::map<SessionAgentKey, bool> pending_;
  mutable std::mutex wake_mutex_;
  LeadWakeFn wake_fn_;
};

}  // namespace tarvo::runtime::agent
