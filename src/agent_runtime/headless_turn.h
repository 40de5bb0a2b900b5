#pragma once
// One chat turn of an agent runtime's conversation run to its end without a browser: the conversation and
// folders are made ready, the run is admitted in the run registry, the turn runs on the runtime's session,
// a new conversation gets its title job, and the answer sums up how the turn ended (text, error kind,
// model, duration, totals, how its stream closed). A server's runs (employees and schedules among them)
// enter its run entry, whose run task runs the turn here once it has admitted the run.
//
//   auto answer = co_await submit_chat_turn(runtime, ChatTurnRequest{.message = "hello"});
//   if (!answer) log(answer.error().full_text());           // a step before the turn, or the turn itself
//   else if (answer->is_error) report(*answer->subtype);   // "error_max_turns", "error_network", ...
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_runtime/chat_turn_request.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/events/runtime_event.h"
#include "runtime/pending/pending_chat_request.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::agent_runtime {

struct AgentRuntime;

inline constexpr const char* kAgentRuntimeConversationTitle = "CLI";
inline constexpr const char* kIncompleteTurnText = "turn ended before a final assistant message was produced";
inline constexpr const char* kMaxIterationsText =
    "Reached maximum iterations before completing the requested deliverable.";

struct HeadlessTurnResult {
  std::string result;
  std::optional<std::string> subtype;  // none for a turn that succeeded
  std::optional<std::string> error;
  bool is_error = false;
  std::string permission_mode;  // "default", "plan", "dontAsk", "acceptEdits" or "fullAccess"
  std::string model;
  std::uint64_t duration_ms = 0;
  // The totals the turn recorded, unchanged.
  std::uint64_t num_turns = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  double total_cost_usd = 0;
  std::uint64_t permission_denials = 0;
  // The session the turn ran in.
  std::string session_id;  // the conversation
  std::string run_id;
  std::string workspace;
  nlohmann::json details = nlohmann::json::object();  // {"tools": [names], "toolCalls": [...]}
  // How the turn's stream closed, as its page saw it: on an error (its text), or with the turn's own
  // completion (its outcome and counts); neither when the turn announced no end.
  std::optional<std::string> stream_error;
  std::optional<runtime::events::TurnOutcome> completion;
};

struct HeadlessRunRecord;
// The stream's close recorded for a run, onto its answer.
void apply_stream_close(HeadlessTurnResult& answer, const HeadlessRunRecord& record);

// The subtype of a stored assistant message's error kind ("error_network", "error_prompt_too_long", ...).
std::string subtype_for_message_error(storage::file_store::MessageErrorKind kind);

// The folders a turn's attachments add: each path's canonical form when it is a folder, else its
// canonical parent; unresolvable paths are skipped and every folder is listed once, in first-seen order.
std::vector<std::filesystem::path> attachment_folders(
    const std::vector<runtime::chat::ChatAttachmentRef>& attachments);

// Runs `request` (its message id is the run id) on the runtime's conversation. Fails with "failed to create
// CLI conversation <id>" or "failed to authorize workspace <path>" (the cause attached) before anything
// runs, with the run registry's refusal, or with the turn's own error after its run was removed again.
async::Task<Result<HeadlessTurnResult>> run_turn_to_completion(runtime::pending::PendingChatRequest request,
                                                               std::shared_ptr<AgentRuntime> agent);

// The turn itself, on this runtime: the admission is the runtime's registry's (none without one). A
// server's runs call it from their run task, which admitted the run already.
async::Task<Result<HeadlessTurnResult>> run_turn_here(runtime::pending::PendingChatRequest request,
                                                      std::shared_ptr<AgentRuntime> agent);

// The request of `turn` for the runtime's conversation, run to completion.
async::Task<Result<HeadlessTurnResult>> submit_chat_turn(std::shared_ptr<AgentRuntime> agent,
                                                         ChatTurnRequest turn);

}  // namespace tarvo::agent_runtime
