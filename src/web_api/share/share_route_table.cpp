/*
 * Fills the router's table with the share paths, pairing each with its handler and a shared
 * preflight answer. All handlers hold the same route state, made once here from the access
 * settings and the share service. A request therefore goes from the table through the guard, which
 * reads the declared inputs, to a handler that finds the service in that state.
 */
#include "web_api/share/share_route_table.h"

#include <utility>

#include "web_api/http/api_error.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/http/web_router.h"
#include "web_api/share/conversation_share_routes.h"
#include "web_api/share/conversation_share_service.h"

namespace tarvo::web_api {

namespace {

async::Task<net::ServerResponse> share_preflight(std::shared_ptr<ShareRouteState> state,
                                                 net::ServerRequest request) {
  // Needs only the access settings and the request headers; the share service is not involved.
  co_return preflight_response(state->access, request.headers);
}

}  // namespace

void register_share_routes(V1Router& table, WebAccessSettings access,
                           std::shared_ptr<ConversationShareService> shares) {
  // Must come before the state is built, because the pointer is moved into it on the next step;
  // handlers then find a service there even when the caller passed null.
  if (!shares) shares = make_unavailable_share_service();
  auto state = std::make_shared<ShareRouteState>(ShareRouteState{std::move(access), std::move(shares)});
  V1Handler preflight = with_share_state(state, share_preflight);
  table.path("/conversation-shares/capabilities",
             {bound("GET", "get_conversation_shares_capabilities",
                    share_guarded(state, get_conversation_shares_capabilities))},
             preflight);
  table.path(
      "/conversation-shares",
      {bound("GET", "get_conversation_shares", share_guarded<ShareFilter>(state, get_conversation_shares))},
      preflight);
  // The trailing name repeats the one in braces and supplies the single path value of the
  // handler's RouteInputs<NoInput, 1>, so the two spellings have to change together.
  table.path("/conversation-shares/{share_id}",
             {bound("DELETE", "delete_conversation_shares_by_share_id",
                    share_guarded(state, delete_conversation_shares_by_share_id, "share_id"))},
             preflight);
  table.path("/conversation-share-records/{share_id}",
             {bound("DELETE", "delete_conversation_share_records_by_share_id",
                    share_guarded(state, delete_conversation_share_records_by_share_id, "share_id"))},
             preflight);
  table.path("/conversation-share-requests/{request_id}",
             {bound("DELETE", "delete_conversation_share_requests_by_request_id",
                    share_guarded(state, delete_conversation_share_requests_by_request_id, "request_id"))},
             preflight);
  table.path("/conversations/{conversation_id}/share-draft",
             {bound("GET", "get_conversations_share_draft",
                    share_guarded(state, get_conversations_share_draft, "conversation_id"))},
             preflight);
  // The only route here that reads a body: the handler gets the decoded request as well as the
  // conversation id from the path.
  table.path("/conversations/{conversation_id}/shares",
             {bound("POST", "post_conversations_shares",
                    share_guarded<BodyOf<CreateConversationShareRequest>>(state, post_conversations_shares,
                                                                          "conversation_id"))},
             preflight);
}

}  // namespace tarvo::web_api
