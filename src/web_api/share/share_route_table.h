#pragma once
// The seven conversation-share routes over their own state. Called by the versioned API's table, in its
// order.
#include <memory>

#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

class V1Router;
class ConversationShareService;

void register_share_routes(V1Router& table, WebAccessSettings access,
                           std::shared_ptr<ConversationShareService> shares);

}  // namespace tarvo::web_api
