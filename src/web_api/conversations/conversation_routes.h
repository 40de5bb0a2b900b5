#pragma once
// The conversation routes under /api/v1, every one the route table binds from this folder: the two lists
// (with the repair before the active list), creation, deletion, the messages, the update (rename, archive,
// pin) and the source; the team panel, the teammate and sub-agent transcripts and the task list; the
// export archive (build, download, reveal) and the employee inbox. Each answers through api_json_response
// after the origin check; ids from the path are checked as safe path segments before any file is touched.
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "net/http_server.h"
#include "web_api/server/api_error.h"

namespace tarvo::web_api {

struct WebServerState;

using ConversationHandler = async::Task<net::ServerResponse>;
using ConversationStatePtr = std::shared_ptr<WebServerState>;

// Runs `work` on the blocking pool and answers its value; a worker that ended abnormally answers 422 with
// the runtime's text for it. Shared by the conversation and team-panel routes.
ConversationHandler answer_conversation_work(ConversationStatePtr state, net::HttpHeaders headers,
                                             std::function<ApiResult<nlohmann::json>()> work);
// The answer of a state built without the application state: 422 "会话存储不可用".
ApiResult<nlohmann::json> no_conversation_store();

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
async::Task<net::ServerResponse> post_conversations_export(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request);
async::Task<net::ServerResponse> get_conversations_export_download(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_export_reveal(std::shared_ptr<WebServerState> state,
                                                                  net::ServerRequest request);

// The employee inbox: list, unread count, mark one read, mark all read. Signed-in only (inbox_routes.cpp).
async::Task<net::ServerResponse> get_inbox(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> get_inbox_unread_count(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request);
async::Task<net::ServerResponse> post_inbox_read(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request);
async::Task<net::ServerResponse> post_inbox_read_all(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request);

}  // namespace tarvo::web_api
