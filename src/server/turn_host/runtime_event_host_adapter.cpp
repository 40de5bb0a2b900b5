/*
 * Turns an envelope into a name and a payload with project_runtime_event and hands both to the
 * shared emitter.
 */
#include "server/turn_host/runtime_event_host_adapter.h"

#include <utility>

#include "common/async/task.h"
#include "runtime/events/event_projection.h"

namespace tarvo::server::turn_host {

async::Task<Status> RuntimeEventHostAdapter::handle(
    std::shared_ptr<const runtime::events::RuntimeEventEnvelope> envelope) {
  auto projected = runtime::events::project_runtime_event(*envelope);
  // An empty projection is reported as success, not as an error.
  if (!projected) co_return Status{};
  co_return emitter_->emit(std::move(projected->name), std::move(projected->payload));
}

}  // namespace tarvo::server::turn_host
