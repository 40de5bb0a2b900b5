#include "web_api/runs/session_table.h"

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_stop.h"
#include "common/async/task.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/session/session_runtime.h"
#include "web_api/agent_runtimes/agent_slots.h"

namespace tarvo::web_api {

async::Task<std::shared_ptr<runtime::session::SessionRuntime>> live_session(std::shared_ptr<WebApiState> state,
                                                                   std::string conversation_id) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  if (!cache) co_return nullptr;
  auto guard = co_await cache->mutex.lock();
  auto it = cache->entries.find(conversation_id);
  if (it == cache->entries.end() || !it->second.runtime) co_return nullptr;
  co_return it->second.runtime->session;
}

async::Task<void> stop_conversation(std::shared_ptr<WebApiState> state, std::string conversation_id) {
  auto session = co_await live_session(state, conversation_id);
  if (session) {
    (void)agent_runtime::stop_conversation_session(session, agent_slots(*state).run_registry.get(),
                                                   conversation_id);
  } else if (agent_slots(*state).run_registry) {
    runtime::run::cancel_streaming_task(*agent_slots(*state).run_registry, conversation_id);
  }
}

}  // namespace tarvo::web_api
