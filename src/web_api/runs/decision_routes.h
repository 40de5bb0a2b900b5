/*
 * Declares the request bodies and the coroutine handlers for these routes. A body type lists its
 * JSON keys in json_record, tying each camel-case key to a member, so renaming a member leaves the
 * wire format alone while changing a key string does not. The handlers take the state pointer and
 * the request by value, which lets the coroutine own both across its suspensions.
 */
#pragma once
// The routes that answer, withdraw and list what a running turn waits on: permission requests (approve,
// deny, cancel, list) and interactions (submit, cancel, list). Nothing of them is on disk: only requests
// pending in a live session can be answered.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

// Each field is optional, so a plain yes or no needs none of them. For example
// {"updatedInput":{"a":1},"remember":true} sets the first two and leaves `destination` and
// `message` empty.
struct PermissionDecisionRequest {
  std::optional<nlohmann::json> updated_input;
  std::optional<bool> remember;
  std::optional<std::string> destination;
  std::optional<std::string> message;
  static auto json_record() {
    using tarvo::field;
    using R = PermissionDecisionRequest;
    return tarvo::record("PermissionDecisionRequest", field("updatedInput", &R::updated_input),
                         field("remember", &R::remember), field("destination", &R::destination),
                         field("message", &R::message))
        .accept_array();
  }
};

// Serves the cancel routes of permission requests and of interactions; without a message, the
// handler supplies its own text.
struct CancelRequest {
  std::optional<std::string> message;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CancelRequest", field("message", &CancelRequest::message)).accept_array();
  }
};

// Unlike the fields of the other bodies, `value` is not wrapped in an optional, and it can hold
// JSON of any type.
struct InteractionSubmitRequest {
  nlohmann::json value;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("InteractionSubmitRequest", field("value", &InteractionSubmitRequest::value))
        .accept_array();
  }
};

async::Task<net::ServerResponse> get_conversations_permission_requests(std::shared_ptr<WebServerState> state,
                                                                       net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_permission_requests_approve(
    std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_permission_requests_deny(std::shared_ptr<WebServerState> state,
                                                                             net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_permission_requests_cancel(
    std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> get_conversations_interactions(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_interactions_submit(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_interactions_cancel(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request);

}  // namespace tarvo::web_api
