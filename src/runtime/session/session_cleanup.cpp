#include <utility>

#include "common/async/task.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/name_registry.h"
#include "runtime/session/session_runtime.h"

namespace tarvo::runtime::session {

async::Task<void> release_session_registries(SessionTeamRegistries registries, std::string conversation_id) {
  // One map at a time, so a tool of another session never waits behind this clean-up for long.
  if (registries.teams) {
    co_await registries.teams->clear_session_teams(conversation_id);
    co_await registries.teams->clear_active_team_name(conversation_id);
  }
  if (registries.agent_names) co_await registries.agent_names->clear_session(conversation_id);
  if (registries.inboxes) co_await registries.inboxes->clear_session(conversation_id);
  if (registries.cancellations) co_await registries.cancellations->clear_session(conversation_id);
}

}  // namespace tarvo::runtime::session
