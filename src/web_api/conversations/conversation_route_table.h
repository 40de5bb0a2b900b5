#pragma once
// The conversation routes, the inbox, prompt optimization and subagent transcripts. Called by the versioned
// API's table, in its order.
namespace tarvo::web_api {

class V1Router;

// /conversations through /conversations/{conversation_id}/prompt-optimizations
void register_conversation_routes(V1Router& table);
// /inbox through /inbox/{employee_id}/{entry_id}/read
void register_inbox_routes(V1Router& table);
// /prompt-optimizations
void register_prompt_optimization_routes(V1Router& table);
// /subagent-transcripts/{transcript_ref}
void register_subagent_transcript_routes(V1Router& table);

}  // namespace tarvo::web_api
