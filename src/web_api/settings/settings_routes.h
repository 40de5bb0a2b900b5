#pragma once
// GET and PUT /settings: the account's settings record, from the active user's store or, while nobody is
// signed in, the data home's. The API key is never answered: GET shows its mask, and a PUT that sends the
// mask back keeps the stored key.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

RouteHandler get_settings;
// Body, origin, read, save, workspace root (unless workspacePath is blank), the changed flag, keep-awake; a
// keep-awake failure answers 422 after everything was saved.
InputRouteHandler<BodyValue, 0> put_settings;

}  // namespace tarvo::web_api
