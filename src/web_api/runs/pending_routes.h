#pragma once
// The start-up restore of the pending queue (the pending-items route is declared with the other run routes).
#include <memory>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::web_api {

struct WebApiState;

// The start-up restore of the application's queue, for the router's restore hook; success when the state
// has no queue.
async::Task<Status> restore_web_pending_queue(std::shared_ptr<WebApiState> api);

}  // namespace tarvo::web_api
