#pragma once
// The web API's own account of the chat runs it queues or starts: one record per run (kept for the life of
// the process), the run each conversation is currently running, and the conversations that are occupied.
// Each collection has its own asynchronous mutex; no operation holds two of them at once, nor one across a
// turn, a start, a queue call or a stop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task.h"
#include "common/result.h"
#include "runtime/pending/pending_chat_request.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}

namespace tarvo::web_api {

enum class RunStatus { Queued, Running, Cancelling, Succeeded, Cancelled, Failed };
// "queued", "running", "cancelling", "succeeded", "cancelled", "failed".
const char* run_status_name(RunStatus status);

struct RunRecord {
  std::string run_id;
  std::string conversation_id;
  RunStatus status = RunStatus::Queued;
  std::chrono::system_clock::time_point started_at{};
  std::optional<std::chrono::system_clock::time_point> completed_at;
  std::optional<std::string> error;
};
// Exactly the six keys; times in UTC with "Z", absent values null.
nlohmann::json run_record_json(const RunRecord& record);

// What a turn gave back to the run task: whether its result reports an error (an error value is the Error).
struct RunTurnResult {
  bool is_error = false;
};
using RunTurnFn = std::function<async::Task<Result<RunTurnResult>>(runtime::PendingChatRequest,
                                                                    std::shared_ptr<agent_runtime::AgentRuntime>)>;

struct RunBook {
  async::AsyncMutex records_mutex;
  std::map<std::string, RunRecord> records;  // run id -> record; guarded by records_mutex
  async::AsyncMutex current_mutex;
  std::map<std::string, std::string> current;  // conversation id -> run id; guarded by current_mutex
  async::AsyncMutex busy_mutex;
  std::set<std::string> busy;  // occupied conversations; guarded by busy_mutex
  // Lets one task-notification wake start run at a time.
  async::AsyncMutex wake_start_lock;
  // How the run task runs a turn; the chat runtime's own turn unless a test hands in another.
  RunTurnFn run_turn;
};

}  // namespace tarvo::web_api
