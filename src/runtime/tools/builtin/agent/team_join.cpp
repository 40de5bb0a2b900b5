/*
 * Adds a member to a team's record if there is room and the name is free, and words the refusals
 * for the caller; the size check comes first, so a full team answers LimitReached even for a taken
 * name.
 */
#include "runtime/tools/builtin/agent/team_join.h"

#include "common/async/task.h"

namespace tarvo::runtime::tools::builtin::agent {

std::string team_join_error_text(const TeamJoinError& error) {
  struct Visitor {
    std::string operator()(const team_join_error::LimitReached&) const {
      return "max teammate limit reached (" + std::to_string(kMaxTeammates) + ")";
    }
    std::string operator()(const team_join_error::NameTaken& e) const {
      return "name already taken in this team: " + e.name;
    }
    std::string operator()(const team_join_error::TeamExists& e) const {
      return "team `" + e.team_name + "` already exists in this conversation";
    }
  };
  return std::visit(Visitor{}, error);
}

async::Task<tl::expected<void, TeamJoinError>> join_team_as_teammate(runtime::agent::TeamHandle team, runtime::agent::TeamMember member) {
  auto guard = co_await team->mutex.lock();
  runtime::agent::TeamRecord& record = team->record;
  // The lead is not counted: with kMaxTeammates at 4, a team of three teammates takes one more and
  // a team of four refuses.
  if (record.teammates.size() >= kMaxTeammates) co_return tl::unexpected(team_join_error::LimitReached{});
  // The lead is held outside the teammates list, so its name is compared on its own.
  bool taken = record.lead.name == member.name;
  for (const runtime::agent::TeamMember& mate : record.teammates) taken = taken || mate.name == member.name;
  if (taken) co_return tl::unexpected(team_join_error::NameTaken{member.name});
  record.teammates.push_back(std::move(member));
  co_return tl::expected<void, TeamJoinError>{};
}

}  // namespace tarvo::runtime::tools::builtin::agent
