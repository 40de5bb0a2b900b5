#pragma once
// The one emit function the agent runtimes of an account report their UI events through: the event gets
// the conversation's active run id, goes out on the host event broadcast, and a copy goes to every IM
// channel that follows the conversation. It never blocks on an asynchronous lock and never fails.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct WebApiState;

class AgentRuntimeEmitter {
 public:
  AgentRuntimeEmitter(std::shared_ptr<ActiveRuns> active_runs, HostEventSender host_events,
                      ChannelSubscriberMaps channels)
      : active_runs_(std::move(active_runs)),
        host_events_(std::move(host_events)),
        channels_(std::move(channels)) {}

  // Callable from any thread, concurrently.
  void emit(HostEvent event) const;
  void operator()(std::string name, nlohmann::json payload) const {
    emit(HostEvent{std::move(name), std::move(payload)});
  }

 private:
  std::shared_ptr<ActiveRuns> active_runs_;
  HostEventSender host_events_;
  ChannelSubscriberMaps channels_;
};

// An emitter over the members of `state` it captures.
std::shared_ptr<AgentRuntimeEmitter> make_agent_runtime_emitter(const WebApiState& state);

}  // namespace tarvo::web_api
