#pragma once
// The pending-items route: the messages waiting in a conversation's queue, oldest first.
#include <memory>

#include "common/async/task.h"
#include "common/result.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

// GET /api/v1/conversations/{conversation_id}/pending-items: 403 "origin forbidden" first; then the queue as
// a JSON array of pending items ([] for an unknown or drained conversation, and while no queue is installed).
async::Task<net::ServerResponse> get_conversations_pending_items(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request);

// The start-up restore of the application's queue, for the router's restore hook; success when the state
// has no queue.
async::Task<Status> restore_web_pending_queue(std::shared_ptr<WebApiState> api);

}  // namespace tarvo::web_api
