#include "server/turn_host/runtime_event_host_adapter.h"

#include <utility>

#include "common/async/task.h"
#include "runtime/events/event_projection.h"

namespace tarvo::server {

async::Task<Status> RuntimeEventHostAdapter::handle(
    std::shared_ptr<const runtime::RuntimeEventEnvelope> envelope) {
  auto projected = runtime::project_runtime_event(*envelope);
  if (!projected) co_return Status{};
  co_return emitter_->emit(std::move(projected->name), std::move(projected->payload));
}

}  // namespace tarvo::server
