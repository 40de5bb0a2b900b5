#pragma once
// The cancellation handles of team agents by session, team and agent id, under one FIFO asynchronous lock.
#include <map>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::agent {

struct TeammateCancellationRegistry {
  async::Task<void> register_handle(std::string session_id, std::string team_name, std::string agent_id,
                                    cancellation::CancellationHandle handle);
  async::Task<std::optional<cancellation::CancellationHandle>> get_handle(std::string session_id, std::string team_name,
                                                            std::string agent_id);
  async::Task<void> remove_handle(std::string session_id, std::string team_name, std::string agent_id);
  // Takes the team's handles out (TeamDelete cancels them after the lock is released).
  async::Task<std::map<std::string, cancellation::CancellationHandle>> take_team(std::string session_id,
                                                                   std::string team_name);
  async::Task<void> clear_session(std::string session_id);

 private:
  async::AsyncMutex mutex_;
  std::map<std::string, std::map<std::string, std::map<std::string, cancellation::CancellationHandle>>> handles_;
};

}  // namespace tarvo::runtime::agent
