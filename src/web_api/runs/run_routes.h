#pragma once
// The run routes, every one the route table binds from this folder: a message posted to a conversation,
// the busy conversations, one run's record, cancelling a run or a conversation's current run, the queued
// messages (list, take one out), the compaction, the persisted turn stage, and the answers to what a
// running turn waits on (permission requests and interactions).
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/runs/run_creation.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

struct CancelRequest {
  std::optional<std::string> message;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CancelRequest", field("message", &CancelRequest::message)).accept_array();
  }
};

struct WebApiState;
struct WebServerState;

struct CompactRequest {
  std::optional<std::string> custom_instructions;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CompactRequest", field("customInstructions", &CompactRequest::custom_instructions))
        .accept_array();
  }
};

// The record after cancellation: queued -> "cancelled" (the queued message removed); running or
// cancelling -> the conversation stopped, "cancelling"; final records unchanged.
async::Task<ApiResult<nlohmann::json>> cancel_run(std::shared_ptr<WebApiState> state, std::string run_id);

RouteHandler get_runs_active;
InputRouteHandler<NoInput, 1> get_runs_by_run_id;
InputRouteHandler<NoInput, 1> post_runs_cancel;
InputRouteHandler<NoInput, 1> post_conversations_runs_cancel_current;
InputRouteHandler<NoInput, 2> delete_conversations_pending_items_by_item_id;
// POST .../compact: the body read, the conversation occupied in the busy set while the compaction runs
// ("对话正在处理中，暂时不能压缩历史" while it is occupied), the rest compact_conversation's.
InputRouteHandler<BodyOf<CompactRequest>, 1> post_conversations_compact;
InputRouteHandler<NoInput, 1> get_conversations_turn_stage;
InputRouteHandler<NoInput, 1> delete_conversations_turn_stage;

// POST /api/v1/conversations/{conversation_id}/runs
InputRouteHandler<BodyOf<CreateRunRequest>, 1> post_conversations_runs;

// GET /api/v1/conversations/{conversation_id}/pending-items: 403 "origin forbidden" first; then the queue as
// a JSON array of pending items ([] for an unknown or drained conversation, and while no queue is installed).
InputRouteHandler<NoInput, 1> get_conversations_pending_items;

// The routes that answer, withdraw and list what a running turn waits on: permission requests (approve,
// deny, cancel, list) and interactions (submit, cancel, list). Nothing of them is on disk: only requests
// pending in a live session can be answered (decision_routes.cpp).
InputRouteHandler<NoInput, 1> get_conversations_permission_requests;
RouteHandler post_conversations_permission_requests_approve;
RouteHandler post_conversations_permission_requests_deny;
InputRouteHandler<BodyOf<CancelRequest>, 2> post_conversations_permission_requests_cancel;
InputRouteHandler<NoInput, 1> get_conversations_interactions;
RouteHandler post_conversations_interactions_submit;
RouteHandler post_conversations_interactions_cancel;

}  // namespace tarvo::web_api
