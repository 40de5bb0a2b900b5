#pragma once
// The live record of one team: its lead, its teammates and its times, behind the team's own asynchronous
// lock. Handles are shared, so a holder keeps a working record after the registry let the team go.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"

namespace tarvo::runtime::agent {

using TeamTime = std::chrono::system_clock::time_point;

// What only a teammate carries; the lead has none.
struct TeammateData {
  std::string employee_id;
  std::string spawned_by;
};

struct TeamMember {
  std::string agent_id;
  std::string name;
  std::optional<TeammateData> teammate;
  TeamTime created_at{};
  TeamTime last_active_at{};
};

struct TeamRecord {
  std::string session_id;
  std::string team_name;
  TeamMember lead;
  std::vector<TeamMember> teammates;
  TeamTime created_at{};
  std::optional<TeamTime> deleted_at;
};

// Lock `mutex` before reading or changing `record`.
struct TeamState {
  explicit TeamState(TeamRecord r) : record(std::move(r)) {}
  async::AsyncMutex mutex;
  TeamRecord record;
};

using TeamHandle = std::shared_ptr<TeamState>;

inline TeamHandle new_team_handle(TeamRecord record) {
  return std::make_shared<TeamState>(std::move(record));
}

}  // namespace tarvo::runtime::agent
