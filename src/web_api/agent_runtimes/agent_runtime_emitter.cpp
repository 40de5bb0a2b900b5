#include "web_api/agent_runtimes/agent_runtime_emitter.h"

#include "common/async/channel.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

void AgentRuntimeEmitter::emit(HostEvent event) const {
  std::optional<std::string> conversation_id;
  if (event.payload.is_object()) {
    auto it = event.payload.find("conversationId");
    if (it != event.payload.end() && it->is_string()) conversation_id = it->get<std::string>();
  }

  nlohmann::json payload = event.payload;
  if (conversation_id && active_runs_) {
    // Never wait: while a writer holds the map the event simply goes out without a run id.
    if (auto guard = active_runs_->lock.try_read()) {
      auto it = active_runs_->runs.find(*conversation_id);
      if (it != active_runs_->runs.end() && payload.is_object()) payload["runId"] = it->second;
    }
  }

  if (!conversation_id) {
    host_events_.emit(std::move(event.name), std::move(payload));
    return;
  }
  if (active_runs_ && payload.is_object()) {
    auto run = payload.find("runId");
    auto scope = payload.find("scope");
    if (run != payload.end() && run->is_string() &&
        active_runs_->caller_reported.holds_back(
            run->get<std::string>(), event.name,
            scope != payload.end() && scope->is_string() ? scope->get<std::string>() : std::string()))
      return;
  }
  host_events_.emit(event.name, payload);
  for (const auto& [platform, channel] : channels_) {
    if (!channel) continue;
    auto sender = channel->sender_for(*conversation_id);
    if (!sender) continue;
    (void)sender->try_send(HostEvent{event.name, payload});  // a closed receiver drops its copy
  }
}

std::shared_ptr<AgentRuntimeEmitter> make_agent_runtime_emitter(const WebApiState& state) {
  return std::make_shared<AgentRuntimeEmitter>(agent_slots(state).active_runs, core(state).host_events,
                                               agent_slots(state).channel_subscribers);
}

}  // namespace tarvo::web_api
