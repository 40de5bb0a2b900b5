#pragma once
// The web API's side of the runtime's UI events: each (name, payload) goes out on the host event broadcast.
// A send while no browser is connected is dropped; emitting never fails.
#include <memory>

#include "runtime/events/host_event_emitter.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

std::shared_ptr<runtime::events::HostEventEmitter> make_host_event_emitter(HostEventSender sender);

}  // namespace tarvo::web_api
