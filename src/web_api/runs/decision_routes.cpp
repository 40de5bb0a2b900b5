/*
 * Carries answers from HTTP to the live session that holds a pending permission request or
 * interaction, and lists what is pending. The answering routes share one path: take the
 * conversation and item ids and the body, normalise the optional text, find the session, apply the
 * answer, and turn its status into JSON. Bad input and a failed lookup return before anything is
 * resolved. Approve and deny run through one coroutine, while the cancel and submit routes repeat
 * the same steps with their own kind of answer.
 */
#include "web_api/runs/run_routes.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/permission_resolution.h"
#include "runtime/session/session_runtime.h"
#include "web_api/runs/permission_decisions.h"
#include "web_api/runs/run_route_inputs.h"

namespace tarvo::web_api {

namespace {

// The body of both approve and deny. An approval uses all four fields; a denial does not use
// `updated_input`.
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

// `value` is arbitrary JSON and is passed on to the interaction without being inspected here.
struct InteractionSubmitRequest {
  nlohmann::json value;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("InteractionSubmitRequest", field("value", &InteractionSubmitRequest::value))
        .accept_array();
  }
};

using Answer = ApiResult<nlohmann::json>;

// Success carries no data, so it is answered with JSON null. A failure keeps the runtime's own
// message and becomes an unprocessable error.
Answer status_answer(const Status& status) {
  if (!status) return tl::unexpected(unprocessable_error(status.error().message()));
  return nlohmann::json();
}

// The conversation segment trimmed; blank means none (every live session is searched).
std::optional<std::string> conversation_param(const std::string& segment) {
  // The helper reads a key out of a JSON object, so the segment is wrapped in a one-key object
  // first; the key and the name asked for must stay the same.
  return optional_string_param(nlohmann::json{{"conversationId", segment}}, "conversationId");
}

std::optional<std::string> message_param(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // Goes through the same helper as the conversation id, so blank text is judged by one rule in
  // both.
  return optional_string_param(nlohmann::json{{"message", *message}}, "message");
}

enum class Verdict { Approve, Deny };

// Validates the whole input before looking for the session, so a bad body or destination leaves
// the pending request untouched and still answerable.
async::Task<net::ServerResponse> decide(std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                        Verdict verdict) {
  // The names fix the positions used below: params[0] is the conversation and params[1] the tool
  // call.
  auto inputs = live_route_inputs<BodyOf<PermissionDecisionRequest>>(*state, request, "conversation_id",
                                                                     "tool_call_id");
  // The error is already a complete response and goes out as it is, unlike the later errors, which
  // api_json_response has to wrap.
  if (!inputs) co_return std::move(inputs.error());
  const std::string tool_call_id = inputs->params[1];
  std::optional<nlohmann::json> updated_input;
  // An explicit JSON null counts as no replacement input, the same as leaving the key out.
  if (verdict == Verdict::Approve && inputs->input.updated_input && !inputs->input.updated_input->is_null())
    updated_input = inputs->input.updated_input;
  const bool remember = inputs->input.remember.value_or(false);
  std::optional<runtime::permissions::RuleSource> destination;
  if (inputs->input.destination) {
    destination = permission_destination_from_name(*inputs->input.destination);
    // An unknown name is refused rather than treated as absent; otherwise the decision would be
    // applied without the destination the caller asked for.
    if (!destination)
      co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error("无效的 destination 参数")));
  }
  std::optional<std::string> message = message_param(inputs->input.message);
  std::optional<std::string> conversation_id = conversation_param(inputs->params[0]);

  // This may suspend, and the request can be settled elsewhere meanwhile. A found session is
  // therefore no promise of success: the status of the call below decides the answer.
  auto session = co_await find_permission_request_session(state->api, tool_call_id, std::move(conversation_id));
  if (!session) co_return api_json_response(*state, request.headers, tl::unexpected(session.error()));
  // The two calls take their arguments in different orders: the message is last for an approval
  // but directly after the id for a denial. Just one branch is evaluated, so `message` is moved
  // from once.
  Status applied = verdict == Verdict::Approve
                       ? approve_permission_request(**session, tool_call_id, std::move(updated_input), remember,
                                                    destination, std::move(message))
                       : deny_permission_request(**session, tool_call_id, std::move(message), remember, destination);
  co_return api_json_response(*state, request.headers, status_answer(applied));
}

}  // namespace

async::Task<net::ServerResponse> get_conversations_permission_requests(std::shared_ptr<WebServerState> state,
                                                                       net::ServerRequest request,
                                                                       RouteInputs<NoInput, 1> in) {
  // The segment is moved because nothing reads it afterwards. This route has no error branch:
  // whatever list comes back is sent.
  nlohmann::json list = co_await list_conversation_permission_requests(state->api, std::move(in.params[0]));
  co_return api_json_response(*state, request.headers, list);
}

async::Task<net::ServerResponse> post_conversations_permission_requests_approve(
    std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  co_return co_await decide(std::move(state), std::move(request), Verdict::Approve);
}

async::Task<net::ServerResponse> post_conversations_permission_requests_deny(std::shared_ptr<WebServerState> state,
                                                                             net::ServerRequest request) {
  co_return co_await decide(std::move(state), std::move(request), Verdict::Deny);
}

// Receives its path segments and body already parsed, so its first possible failure is the session
// lookup.
async::Task<net::ServerResponse> post_conversations_permission_requests_cancel(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<CancelRequest>, 2> inputs) {
  const std::string tool_call_id = inputs.params[1];
  std::optional<std::string> conversation_id = conversation_param(inputs.params[0]);
  // A cancellation always carries a text: when the caller gives none, the standard one stands in.
  const std::string message = message_param(inputs.input.message).value_or(kCancelledByUserText);
  auto session = co_await find_permission_request_session(state->api, tool_call_id, std::move(conversation_id));
  if (!session) co_return api_json_response(*state, request.headers, tl::unexpected(session.error()));
  // Resolves the request directly with a Cancel instead of using the approve or deny helpers, so
  // there is no remembering and no destination here.
  Status applied = runtime::session::resolve_permission_request(**session, tool_call_id,
                                                       runtime::permissions::resolution::Cancel{message});
  co_return api_json_response(*state, request.headers, status_answer(applied));
}

async::Task<net::ServerResponse> get_conversations_interactions(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request,
                                                                RouteInputs<NoInput, 1> in) {
  nlohmann::json list = co_await list_conversation_interactions(state->api, std::move(in.params[0]));
  co_return api_json_response(*state, request.headers, list);
}

async::Task<net::ServerResponse> post_conversations_interactions_submit(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request) {
  auto inputs = live_route_inputs<BodyOf<InteractionSubmitRequest>>(*state, request, "conversation_id",
                                                                    "interaction_id");
  if (!inputs) co_return std::move(inputs.error());
  const std::string interaction_id = inputs->params[1];
  std::optional<std::string> conversation_id = conversation_param(inputs->params[0]);
  // The conversation comes first here and the item id second, the reverse of
  // find_permission_request_session.
  auto session = co_await find_interaction_session(state->api, std::move(conversation_id), interaction_id);
  if (!session) co_return api_json_response(*state, request.headers, tl::unexpected(session.error()));
  // `session` holds a pointer to the session, hence the double dereference. The submitted value is
  // moved, as this is its last use; the ids were copied out earlier.
  Status applied = (*session)->interactions->resolve_pending_interaction(
      interaction_id, runtime::run::interaction_answer::Submit{std::move(inputs->input.value)});
  co_return api_json_response(*state, request.headers, status_answer(applied));
}

async::Task<net::ServerResponse> post_conversations_interactions_cancel(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request) {
  auto inputs =
      live_route_inputs<BodyOf<CancelRequest>>(*state, request, "conversation_id", "interaction_id");
  if (!inputs) co_return std::move(inputs.error());
  const std::string interaction_id = inputs->params[1];
  std::optional<std::string> conversation_id = conversation_param(inputs->params[0]);
  // The fallback text is a different constant from the one used for cancelled permission requests.
  const std::string message = message_param(inputs->input.message).value_or(kInteractionCancelledText);
  auto session = co_await find_interaction_session(state->api, std::move(conversation_id), interaction_id);
  if (!session) co_return api_json_response(*state, request.headers, tl::unexpected(session.error()));
  // Takes the same call as a submit and differs in the kind of answer alone, so both report
  // failure through the same status.
  Status applied = (*session)->interactions->resolve_pending_interaction(
      interaction_id, runtime::run::interaction_answer::Cancel{message});
  co_return api_json_response(*state, request.headers, status_answer(applied));
}

}  // namespace tarvo::web_api
