#pragma once
// The event-bus sink of the server: each envelope becomes its named UI event and goes to the host's event
// emitter (the web API's broadcast). Events without a UI form are taken without calling the emitter; the
// emitter's error is returned to the bus unchanged.
#include <memory>

#include "runtime/events/event_bus.h"
#include "runtime/events/host_event_emitter.h"

namespace tarvo::server::turn_host {

class RuntimeEventHostAdapter : public runtime::events::RuntimeEventSink {
 public:
  explicit RuntimeEventHostAdapter(std::shared_ptr<runtime::events::HostEventEmitter> emitter)
      : emitter_(std::move(emitter)) {}

  async::Task<Status> handle(std::shared_ptr<const runtime::events::RuntimeEventEnvelope> envelope) override;

 private:
  std::shared_ptr<runtime::events::HostEventEmitter> emitter_;
};

}  // namespace tarvo::server::turn_host
