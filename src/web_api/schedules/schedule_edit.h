#pragma once
// Creating a schedule from a small request, and changing one by merging a partial request into the stored
// item, rescheduling it when its timing changed.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

RouteHandler post_schedules;
RouteHandler patch_schedules_by_schedule_id;

}  // namespace tarvo::web_api
