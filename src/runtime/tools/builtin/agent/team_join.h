#pragma once
// The refusal of a team change, and the one place a teammate joins a team: the limit and name checks and
// the append happen under one hold of the team's lock, so two joins cannot both take the last place or
// the same name.
#include <cstddef>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "runtime/agent/team.h"

namespace tarvo::runtime::tools::builtin::agent {

// Teammates a team may have beside its lead.
inline constexpr std::size_t kMaxTeammates = 4;

namespace team_join_error {
struct LimitReached {};
struct NameTaken {
  std::string name;
};
struct TeamExists {
  std::string team_name;
};
}  // namespace team_join_error
using TeamJoinError =
    std::variant<team_join_error::LimitReached, team_join_error::NameTaken, team_join_error::TeamExists>;

// "max teammate limit reached (4)", "name already taken in this team: <name>",
// "team `<team>` already exists in this conversation".
std::string team_join_error_text(const TeamJoinError& error);

// Appends `member` to the team's teammates unless the team is full or the name is the lead's or a
// teammate's.
async::Task<tl::expected<void, TeamJoinError>> join_team_as_teammate(runtime::agent::TeamHandle team, runtime::agent::TeamMember member);

}  // namespace tarvo::runtime::tools::builtin::agent
