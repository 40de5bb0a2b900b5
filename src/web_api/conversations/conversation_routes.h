#pragma once
// The conversation routes under /api/v1, every one the route table binds from this folder: the two lists
// (with the repair before the active list), creation, deletion, the messages, the update (rename, archive,
// pin) and the source; the team panel, the teammate and sub-agent transcripts and the task list; the
// export archive (build, download, reveal) and the employee inbox. Each answers through api_json_response
// after the origin check; ids from the path are checked as safe path segments before any file is touched.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "storage/path_ids.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/inbox_routes.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

// The query of the download and the body of the reveal: one required name.
struct ConversationExportFileRequest {
  std::string file_name;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ConversationExportFileRequest",
                         field("fileName", &ConversationExportFileRequest::file_name));
  }
};

using ConversationHandler = async::Task<net::ServerResponse>;
using ConversationStatePtr = std::shared_ptr<WebServerState>;

// Runs `work` on the blocking pool and answers its value; a worker that ended abnormally answers 422 with
// the runtime's text for it. Shared by the conversation and team-panel routes.
ConversationHandler answer_conversation_work(ConversationStatePtr state, net::HttpHeaders headers,
                                             std::function<ApiResult<nlohmann::json>()> work);
// The same for work on the chosen store: require_store's refusal when there is none.
ConversationHandler answer_store_work(
    ConversationStatePtr state, net::HttpHeaders headers,
    std::function<ApiResult<nlohmann::json>(storage::file_store::FileStore&)> work);
// The answer of a state built without the application state: 422 "会话存储不可用".
ApiResult<nlohmann::json> no_conversation_store();

// A path parameter that holds an id, and the key its refusal names ("conversationId").
struct IdParam {
  std::string_view name;
  std::string_view key;
};

template <class Input>
struct CheckedIds {
  std::vector<storage::ConversationId> ids;  // in the order named
  RouteInput<Input> input;
};

// What the routes on a conversation's files check first, in this order: the path parameters and the input,
// the origin, each id as a safe path segment, then the application state. The ids, or the finished answer.
template <class Input = NoInput, std::size_t N>
tl::expected<CheckedIds<Input>, net::ServerResponse> checked_ids_route(const WebServerState& state,
                                                                       const net::ServerRequest& request,
                                                                       const IdParam (&params)[N]) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = params[i].name;
  auto in = read_route<Input>(request, names, [&] { return refuse_disallowed_origin(state, request.headers); });
  if (!in) return tl::unexpected(std::move(in.error()));
  CheckedIds<Input> out{{}, std::move(in->input)};
  for (std::size_t i = 0; i < N; ++i) {
    auto id = require_safe_id(params[i].key, in->params[i]);
    if (!id) return tl::unexpected(api_json_response(state, request.headers, tl::unexpected(id.error())));
    out.ids.push_back(std::move(*id));
  }
  if (!state.api) return tl::unexpected(api_json_response(state, request.headers, no_conversation_store()));
  return out;
}

// The same for the one "conversation_id" parameter.
template <class Input = NoInput>
tl::expected<CheckedIds<Input>, net::ServerResponse> conversation_route(const WebServerState& state,
                                                                        const net::ServerRequest& request) {
  return checked_ids_route<Input>(state, request, {{"conversation_id", "conversationId"}});
}

ConversationHandler get_conversations(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler get_conversations_archived(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler post_conversations(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler delete_conversations_by_conversation_id(ConversationStatePtr state,
                                                            net::ServerRequest request);
ConversationHandler patch_conversations_by_conversation_id(ConversationStatePtr state,
                                                           net::ServerRequest request);
ConversationHandler get_conversations_messages(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler get_conversations_source(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler patch_conversations_source(ConversationStatePtr state, net::ServerRequest request);

ConversationHandler get_conversations_team(ConversationStatePtr state, net::ServerRequest request);
ConversationHandler get_conversations_team_teammates_transcript(ConversationStatePtr state,
                                                                net::ServerRequest request);
ConversationHandler get_subagent_transcripts_by_transcript_ref(ConversationStatePtr state,
                                                               net::ServerRequest request);
ConversationHandler get_conversations_tasks(ConversationStatePtr state, net::ServerRequest request);

// The export archive of a conversation (conversation_export_routes.cpp).
InputRouteHandler<NoInput, 1> post_conversations_export;
InputRouteHandler<QueryOf<ConversationExportFileRequest>, 1> get_conversations_export_download;
InputRouteHandler<BodyOf<ConversationExportFileRequest>, 1> post_conversations_export_reveal;

// The body of both draft rewrite routes: the draft as typed.
struct PromptOptimizationRequest {
  std::string markdown;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PromptOptimizationRequest", field("markdown", &PromptOptimizationRequest::markdown));
  }
};

// The draft rewrite, without and within a conversation (prompt_optimization_routes.cpp).
InputRouteHandler<BodyOf<PromptOptimizationRequest>, 0> post_prompt_optimizations;
InputRouteHandler<BodyOf<PromptOptimizationRequest>, 1> post_conversations_prompt_optimizations;

// The employee inbox: list, unread count, mark one read, mark all read. Signed-in only (inbox_routes.cpp).
async::Task<net::ServerResponse> get_inbox(std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                           InboxQueryInput in);
async::Task<net::ServerResponse> get_inbox_unread_count(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request, InboxQueryInput in);
InputRouteHandler<NoInput, 2> post_inbox_read;
InputRouteHandler<NoInput, 1> post_inbox_read_all;

}  // namespace tarvo::web_api
