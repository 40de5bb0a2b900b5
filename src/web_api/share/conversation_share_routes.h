#pragma once
// The seven conversation-share routes and the share service behind them: the tenant's share limits, the
// draft of one conversation, creation with progress and cancellation, the records, stopping a share and
// removing a record. The routes answer over their own state (the fixed access settings, no live tunnel);
// the service reaches the account, the store and the browsers through the functions it is given.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "sharing/share_api.h"
#include "sharing/share_content.h"
#include "sharing/share_request_registry.h"
#include "web_api/http/host_event_sender.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/v1_router.h"
#include "web_api/share/conversation_share_service.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

struct WebApiState;

struct ShareServiceDeps {
  // The signed-in user's store, or Unprocessable "未登录".
  std::function<ApiResult<std::shared_ptr<storage::file_store::FileStore>>()> require_login;
  std::function<std::filesystem::path()> data_home;
  std::function<std::shared_ptr<auth::AuthManager>()> auth;
  // Hands one event to the browsers; dropped when nobody listens.
  std::function<void(HostEvent)> send_event;
  std::shared_ptr<sharing::ShareRequestRegistry> registry;
  std::shared_ptr<sharing::ShareContentBuilder> content;
  sharing::ShareRetrySleep retry_sleep;
};

// The deps over the application state `api()` gives at each call (none: signed out, nothing sent), with
// a fresh registry, the build's content builder and real retry waits.
ShareServiceDeps web_share_service_deps(std::function<std::shared_ptr<WebApiState>()> api);

std::shared_ptr<ConversationShareService> make_conversation_share_service(ShareServiceDeps deps);

// The preview of one entry: its texts joined by a blank line, made public, white space collapsed to single
// blanks, cut to 96 characters followed by "…" when longer.
std::string share_preview(const std::vector<std::string>& texts,
                          const std::function<std::string(std::string_view)>& sanitize);

// The handlers, bound into the share routes' table.
async::Task<net::ServerResponse> get_conversation_shares_capabilities(std::shared_ptr<ShareRouteState> state,
                                                                      net::ServerRequest request);
// The list's `conversationId` filter: none when absent or not a text.
tl::expected<std::optional<std::string>, Rejection> read_share_filter(const net::ServerRequest& request);
using ShareFilter = ReadBy<&read_share_filter>;
using ShareFilterInput = RouteInputs<ShareFilter, 0>;

async::Task<net::ServerResponse> get_conversation_shares(std::shared_ptr<ShareRouteState> state,
                                                         net::ServerRequest request, ShareFilterInput in);
async::Task<net::ServerResponse> delete_conversation_shares_by_share_id(
    std::shared_ptr<ShareRouteState> state, net::ServerRequest request, RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> delete_conversation_share_records_by_share_id(
    std::shared_ptr<ShareRouteState> state, net::ServerRequest request, RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> delete_conversation_share_requests_by_request_id(
    std::shared_ptr<ShareRouteState> state, net::ServerRequest request, RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> get_conversations_share_draft(std::shared_ptr<ShareRouteState> state,
                                                               net::ServerRequest request,
                                                               RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_conversations_shares(
    std::shared_ptr<ShareRouteState> state, net::ServerRequest request,
    RouteInputs<BodyOf<CreateConversationShareRequest>, 1> in);

}  // namespace tarvo::web_api
