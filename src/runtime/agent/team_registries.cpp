#include "runtime/agent/team_registries.h"

namespace tarvo::runtime {

async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id) {
  if (!registry) co_return std::nullopt;
  co_return co_await registry->active_team_name(std::move(conversation_id));
}

}  // namespace tarvo::runtime
