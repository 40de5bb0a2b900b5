/*
 * Ties each HTTP method and path of the conversation, inbox, prompt-optimization and
 * subagent-transcript routes to its handler. An entry gives the verb, a route name equal to the
 * handler's function name, the handler itself and, for the api forms, the path parameters to
 * extract; a template argument selects where further input comes from. The table holds no logic of
 * its own, so a path, its parameter names and the handler's expected inputs have to be changed
 * together.
 */
#include "web_api/conversations/conversation_route_table.h"

#include "web_api/conversations/conversation_routes.h"
#include "web_api/files/file_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/runs/run_routes.h"

namespace tarvo::web_api {

// Several verbs on one path go into a single path call, as with the list and create handlers of
// "/conversations".
void register_conversation_routes(V1Router& table) {
  table.path("/conversations", {api("GET", "get_conversations", get_conversations),
                                api("POST", "post_conversations", post_conversations)});
  // "archived" would also fit the {conversation_id} pattern below, but this path has only GET and
  // that one only PATCH and DELETE, so the verbs do not overlap.
  table.path("/conversations/archived",
             {api("GET", "get_conversations_archived", get_conversations_archived)});
  table.path(
      "/conversations/{conversation_id}",
      {bound("PATCH", "patch_conversations_by_conversation_id", patch_conversations_by_conversation_id),
       bound("DELETE", "delete_conversations_by_conversation_id", delete_conversations_by_conversation_id)});
  // The body is a CompactRequest and the conversation comes from the path. kNeedsLiveState is
  // given here as it is for the other api_with entries that deal with a conversation's
  // interactions, permission requests or current run.
  table.path("/conversations/{conversation_id}/compact",
             {api_with<BodyOf<CompactRequest>>(kNeedsLiveState, "POST", "post_conversations_compact",
                                               post_conversations_compact, "conversation_id")});
  // No template argument, because the export takes no query or body: its handler declares NoInput
  // with one path parameter, and the single name listed here is what it reads as params[0].
  table.path("/conversations/{conversation_id}/export",
             {api("POST", "post_conversations_export", post_conversations_export, "conversation_id")});
  // A GET has its file name in the query, while the reveal below takes the same request type from
  // the body. Both handlers read one shared struct, so a field added to it changes both routes.
  table.path(
      "/conversations/{conversation_id}/export/download",
      {api<QueryOf<ConversationExportFileRequest>>("GET", "get_conversations_export_download",
                                                   get_conversations_export_download, "conversation_id")});
  table.path(
      "/conversations/{conversation_id}/export/reveal",
      {api<BodyOf<ConversationExportFileRequest>>("POST", "post_conversations_export_reveal",
                                                  post_conversations_export_reveal, "conversation_id")});
  table.path("/conversations/{conversation_id}/generated-files",
             {api("GET", "get_conversations_generated_files", get_conversations_generated_files,
                  "conversation_id")});
  table.path("/conversations/{conversation_id}/interactions",
             {api_with(kNeedsLiveState, "GET", "get_conversations_interactions",
                       get_conversations_interactions, "conversation_id")});
  // Cancel and submit carry two path parameters, yet none is listed because the entries use bound;
  // only the api forms in this table spell the names out.
  table.path(
      "/conversations/{conversation_id}/interactions/{interaction_id}/cancel",
      {bound("POST", "post_conversations_interactions_cancel", post_conversations_interactions_cancel)});
  table.path(
      "/conversations/{conversation_id}/interactions/{interaction_id}/submit",
      {bound("POST", "post_conversations_interactions_submit", post_conversations_interactions_submit)});
  table.path("/conversations/{conversation_id}/messages",
             {bound("GET", "get_conversations_messages", get_conversations_messages)});
  table.path(
      "/conversations/{conversation_id}/pending-items",
      {api("GET", "get_conversations_pending_items", get_conversations_pending_items, "conversation_id")});
  // The names are listed in the order they appear in the path, conversation first and item second.
  // Handlers read parameters by position, so swapping the names would swap the values they
  // receive.
  table.path("/conversations/{conversation_id}/pending-items/{item_id}",
             {api("DELETE", "delete_conversations_pending_items_by_item_id",
                  delete_conversations_pending_items_by_item_id, "conversation_id", "item_id")});
  table.path("/conversations/{conversation_id}/permission-requests",
             {api_with(kNeedsLiveState, "GET", "get_conversations_permission_requests",
                       get_conversations_permission_requests, "conversation_id")});
  // Approve and deny are bound entries, while cancel is an api_with entry with a CancelRequest
  // body and both parameter names, so the three decisions on one tool call do not share a
  // registration form.
  table.path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/approve",
             {bound("POST", "post_conversations_permission_requests_approve",
                    post_conversations_permission_requests_approve)});
  table.path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/cancel",
             {api_with<BodyOf<CancelRequest>>(
                 kNeedsLiveState, "POST", "post_conversations_permission_requests_cancel",
                 post_conversations_permission_requests_cancel, "conversation_id", "tool_call_id")});
  table.path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/deny",
             {bound("POST", "post_conversations_permission_requests_deny",
                    post_conversations_permission_requests_deny)});
  table.path("/conversations/{conversation_id}/runs",
             // The message is free text; the attachments' paths are checked for a NUL where they are read.
             {api_with<BodyOf<CreateRunRequest>>(kFreeText, "POST", "post_conversations_runs",
                                                 post_conversations_runs, "conversation_id")});
  // The path holds no run id: the run to cancel is identified by the conversation alone.
  table.path("/conversations/{conversation_id}/runs/cancel-current",
             {api_with(kNeedsLiveState, "POST", "post_conversations_runs_cancel_current",
                       post_conversations_runs_cancel_current, "conversation_id")});
  table.path("/conversations/{conversation_id}/source",
             {bound("GET", "get_conversations_source", get_conversations_source),
              bound("PATCH", "patch_conversations_source", patch_conversations_source)});
  table.path("/conversations/{conversation_id}/tasks",
             {bound("GET", "get_conversations_tasks", get_conversations_tasks)});
  table.path("/conversations/{conversation_id}/team",
             {bound("GET", "get_conversations_team", get_conversations_team)});
  table.path("/conversations/{conversation_id}/team/teammates/{agent_id}/transcript",
             {bound("GET", "get_conversations_team_teammates_transcript",
                    get_conversations_team_teammates_transcript)});
  // Reading and deleting the turn stage share the path and the one parameter, so both verbs
  // address the stage by conversation.
  table.path(
      "/conversations/{conversation_id}/turn-stage",
      {api("GET", "get_conversations_turn_stage", get_conversations_turn_stage, "conversation_id"),
       api("DELETE", "delete_conversations_turn_stage", delete_conversations_turn_stage, "conversation_id")});
  // Uses the same body type and kFreeText flag as the standalone prompt-optimization route; the
  // difference is the conversation id, which goes to a handler of its own.
  table.path("/conversations/{conversation_id}/prompt-optimizations",
             {api_with<BodyOf<PromptOptimizationRequest>>(
                 kFreeText, "POST", "post_conversations_prompt_optimizations",
                 post_conversations_prompt_optimizations, "conversation_id")});
}

// The list and the unread count take the same InboxQueryOf input, so a change to that query type
// affects both.
void register_inbox_routes(V1Router& table) {
  table.path("/inbox", {api<InboxQueryOf>("GET", "get_inbox", get_inbox)});
  table.path("/inbox/unread-count",
             {api<InboxQueryOf>("GET", "get_inbox_unread_count", get_inbox_unread_count)});
  // "read-all" stands directly after the employee, and a single entry's route has one segment
  // more. An entry whose id is "read-all" is thus still addressed as
  // /inbox/{employee_id}/read-all/read and cannot be mistaken for this path.
  table.path("/inbox/{employee_id}/read-all",
             {api("POST", "post_inbox_read_all", post_inbox_read_all, "employee_id")});
  // Both ids are needed, employee before entry, in the same order as in the path.
  table.path("/inbox/{employee_id}/{entry_id}/read",
             {api("POST", "post_inbox_read", post_inbox_read, "employee_id", "entry_id")});
}

// The variant for a prompt outside a conversation: no path parameter is listed, so the body is the
// handler's whole route input.
void register_prompt_optimization_routes(V1Router& table) {
  table.path("/prompt-optimizations",
             {api_with<BodyOf<PromptOptimizationRequest>>(kFreeText, "POST", "post_prompt_optimizations",
                                                          post_prompt_optimizations)});
}

// A transcript is addressed by its reference alone, with no conversation in the path, unlike the
// teammate transcript route, which names both a conversation and an agent.
void register_subagent_transcript_routes(V1Router& table) {
  table.path("/subagent-transcripts/{transcript_ref}",
             {bound("GET", "get_subagent_transcripts_by_transcript_ref",
                    get_subagent_transcripts_by_transcript_ref)});
}

}  // namespace tarvo::web_api
