#pragma once
// The run routes, every one the route table binds from this folder: a message posted to a conversation,
// the busy conversations, one run's record, cancelling a run or a conversation's current run, the queued
// messages (list, take one out), the compaction, the persisted turn stage, and the answers to what a
// running turn waits on (permission requests and interactions).
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/runs/run_creation.h"
#include "web_api/server/api_error.h"
#include "web_api/server/route_inputs.h"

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

async::Task<net::ServerResponse> get_runs_active(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request);
async::Task<net::ServerResponse> get_runs_by_run_id(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request, RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_runs_cancel(std::shared_ptr<WebServerState> state,
                                                  net::ServerRequest request, RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_conversations_runs_cancel_current(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request,
                                                                        RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> delete_conversations_pending_items_by_item_id(
    std::shared_ptr<WebServerState> state, net::ServerRequest request, RouteInputs<NoInput, 2> in);
// POST .../compact: the body read, the conversation occupied in the busy set while the compaction runs
// ("对话正在处理中，暂时不能压缩历史" while it is occupied), the rest compact_conversation's.
async::Task<net::ServerResponse> post_conversations_compact(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request,
                                                            RouteInputs<BodyOf<CompactRequest>, 1> in);
async::Task<net::ServerResponse> get_conversations_turn_stage(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request,
                                                              RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> delete_conversations_turn_stage(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in);

// POST /api/v1/conversations/{conversation_id}/runs
async::Task<net::ServerResponse> post_conversations_runs(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request,
                                                         RouteInputs<BodyOf<CreateRunRequest>, 1> in);

// GET /api/v1/conversations/{conversation_id}/pending-items: 403 "origin forbidden" first; then the queue as
// a JSON array of pending items ([] for an unknown or drained conversation, and while no queue is installed).
async::Task<net::ServerResponse> get_conversations_pending_items(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in);

// The routes that answer, withdraw and list what a running turn waits on: permission requests (approve,
// deny, cancel, list) and interactions (submit, cancel, list). Nothing of them is on disk: only requests
// pending in a live session can be answered (decision_routes.cpp).
async::Task<net::ServerResponse> get_conversations_permission_requests(std::shared_ptr<WebServerState> state,
                                                                       net::ServerRequest request,
                                                                       RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_conversations_permission_requests_approve(
    std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_permission_requests_deny(
    std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_permission_requests_cancel(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<CancelRequest>, 2> inputs);
async::Task<net::ServerResponse> get_conversations_interactions(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request,
                                                                RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_conversations_interactions_submit(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_interactions_cancel(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request);

}  // namespace tarvo::web_api
