#pragma once
// The permission step of a tool round: every call that needs the user's permission is registered with the
// permission control plane and announced ("permission:ask") before any answer is awaited; the turn then
// shows waitingPermission, frees its run slot and takes the answers one by one in round order. An approved
// call is replayed, a denied or cancelled one becomes an error result. A turn cancelled while it waits is
// answered for the user within one 50 ms tick.
//
//   auto final = co_await resolve_permission_asks(std::move(round_results), ctx);
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/chat/turn_human_wait.h"

namespace tarvo::runtime::chat {

inline constexpr const char* kPermissionPlaneRequired =
    "permission control plane is required to handle AskRequired tool outcomes";
inline constexpr const char* kPermissionClosedText = "Permission request was closed before it was resolved.";
inline constexpr const char* kPermissionCancelledText =
    "Permission request cancelled because the turn was cancelled.";

async::Task<Result<std::vector<RoundToolResult>>> resolve_permission_asks(
    std::vector<RoundToolResult> outcomes, HumanWaitContext ctx);

// "path:", "pathwrite:" or "pathdelete:" followed by a non-blank path; none for anything else.
std::optional<std::pair<std::string, permissions::PathAccessOp>> parse_run_local_deny_scope(
    const std::string& scope);

// Adds the scope's path to the run's deny list once; a malformed scope only warns.
void add_run_local_path_deny(query_engine::QueryEngine& engine, const std::string& run_id, const std::string& scope);

}  // namespace tarvo::runtime::chat
