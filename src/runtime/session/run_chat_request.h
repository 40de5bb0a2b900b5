#pragma once
// Running one admitted chat request of a session to the end of its turn: RunStarted, the run's handle under
// the session's, the turn's tool context and query engine, the turn driver, and the turn itself (through
// the chat runtime host, or the host-less echo when there is none). The caller admitted the run in the run
// registry and finishes it there afterwards.
//
//   Status done = co_await run_chat_request(runtime, request, conv_id, std::nullopt, run_id);
//   if (!done) record(done.error().message());   // the failure's own message, without its causes
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/chat/chat_turn_driver.h"
#include "runtime/session/session_runtime.h"

namespace tarvo::runtime::session {

struct SessionChatRequest {
  chat::TurnRequest turn;  // message, attachments, team name and the settings the driver reads
  // Folders granted to this run and, through the session's shared set, to the session's later turns.
  std::vector<std::filesystem::path> additional_directories;
  // How the turn's tool calls are decided (asked, allowed, refused).
  run::PermissionMode permission_mode = run::PermissionMode::Default;
};

// The record of one run.
struct SessionRunContext {
  std::string conversation_id;
  std::optional<std::string> agent_id;
  std::string run_id;
  std::string message;
  std::string output;  // what the host-less fallback answered
  cancellation::CancellationHandle cancel;
};

// What query_engine_for_session prepared for one turn.
struct SessionTurnContext {
  std::optional<AuthorizedWorkspace> workspace;
  tools::ToolExecutionContext context;
  std::shared_ptr<query_engine::RunLocalPathGrants> working_dirs;
};

inline constexpr const char* kTurnAlreadyCancelledText = "turn already cancelled";

async::Task<Status> run_chat_request(std::shared_ptr<SessionRuntime> runtime, SessionChatRequest request,
                                     std::string conversation_id, std::optional<std::string> agent_id,
                                     std::string run_id);

// The turn's workspace (resolver, else the default folder), the clone of the session's base context and
// the session's active team.
async::Task<SessionTurnContext> query_engine_for_session(std::shared_ptr<SessionRuntime> runtime,
                                                         SessionRunContext run,
                                                         std::optional<std::string> team_name);

// The active team of the engine's session; none when the engine has no team registry.
async::Task<std::optional<std::string>> query_engine_active_team_name(std::shared_ptr<query_engine::QueryEngine> engine);

// What stopping a session answered.
struct SessionStopCounts {
  std::size_t permissions = 0;   // pending permission questions cancelled
  std::size_t interactions = 0;  // pending interactions that received the cancel
};

// Stops a session's waiting questions: its permission requests and interactions are cancelled with the
// session-stopped texts, and, when a team registry is configured, the session clean-up is spawned.
SessionStopCounts cancel_pending_requests_on_stop(std::shared_ptr<SessionRuntime> runtime,
                                                  const std::string& conversation_id);

// The active team name of conv.json in `conversation_dir`; none on any read or parse failure.
std::optional<std::string> read_conversation_team_name(const std::filesystem::path& conversation_dir);

// MessagePersisted with an assistant message of that id and content.
events::RuntimeEventEnvelope build_message_persisted_event(std::string conversation_id, std::string run_id,
                                                   std::string message_id, nlohmann::json content);

}  // namespace tarvo::runtime::session
