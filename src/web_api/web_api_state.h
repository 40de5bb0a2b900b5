#pragma once
// The application state the web API bootstrap builds once per server start: one record of shared handles
// that every route handler and background task clones what it needs from. The stored-state part (data
// home, master key, root store, auth manager, tool registry) stays in `boot`; the rest are the services
// and registries the handlers share. Every registry starts empty; its rules belong to the code that uses it.
//
// The state is the union of its slices. Only the start, which fills every slice, and tests that do the
// same include this header; a feature reaches its slice through the slice header's accessor
// (core(), host_services(), runtime_slots(), agent_slots(), run_slots(), conversation_slots()).
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/host_services.h"
#include "web_api/runs/run_slots.h"
#include "web_api/managed_runtimes/runtime_slots.h"

namespace tarvo::web_api {

struct WebApiState : ApiCore, HostServices, RuntimeSlots, AgentSlots, ConversationSlots, RunSlots {
  WebApiState(WebApiBootstrap boot, HostEventSender host_events);
};

}  // namespace tarvo::web_api
