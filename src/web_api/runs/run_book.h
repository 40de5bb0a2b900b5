#pragma once
// The web API's own account of the chat runs it queues or starts: one record per run (kept for the life of
// the process), the run each conversation is currently running, and the conversations that are occupied.
// The run book is the one owner of a run's state: these three collections and, through its operations, the
// run registry's entry and the active-runs table the event emitter reads. They share one asynchronous
// mutex, so admission, start, cancellation and the end of a run each change them in one step and nothing
// sees a run half admitted or half finished.
//
// Lock order (a lock may be taken while holding the ones before it, never the other way round):
//   1. the run book's mutex (`mutex`; `busy_mutex`, `records_mutex` and `current_mutex` name it too)
//   2. the pending queue's mutex (the queue takes 3 under it)
//   3. the run registry's mutex
//   4. the active runs' write lock
// Nothing is held across a turn, a runtime build, a workspace look-up, a queue call or a stop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/oneshot_sender.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/pending/pending_chat_request.h"
#include "server/cloud_sync/apply_lock.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
struct HeadlessTurnResult;
}
namespace tarvo::runtime {
namespace run { class RuntimeRunRegistry; }
}

namespace tarvo::web_api {

struct ActiveRuns;
struct WebApiState;

// Whether a conversation may be served to the signed-in account: false when its conv.json lies in another
// account's folder and not in that account's own (nobody signed in: any account's). A state without
// accounts (no user storage) has no other account. The routes that read or act on a run or a queue by its
// id answer for another's as for an unknown id.
bool is_signed_in_accounts_conversation(const WebApiState& state, std::string_view conversation_id);

// The refusal while another run, a compaction or an employee run occupies the conversation. The wake tells
// "busy" from a failure by this exact text, so no other refusal carries it.
inline constexpr const char* kConversationBusyText = "该对话正在处理中";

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

// How a run ended, for whoever awaits it: its turn's answer (a stop interrupted it, or it ran to its end),
// or the error text of a turn that failed or never ran.
namespace run_outcome {
struct Answer {
  std::shared_ptr<const agent_runtime::HeadlessTurnResult> answer;
};
struct Interruption {
  std::shared_ptr<const agent_runtime::HeadlessTurnResult> answer;
};
struct Failure {
  std::string text;
};
}  // namespace run_outcome
struct RunOutcome {
  std::variant<run_outcome::Answer, run_outcome::Interruption, run_outcome::Failure> end;
  // The answer of a turn that ran (also an interrupted one); none for a failure.
  const agent_runtime::HeadlessTurnResult* answer() const;
  const std::string* failure_text() const;
  // What the run's record counts as failed: a failure, or an answer that reports an error.
  bool failed() const;
};
// How the run task runs a turn: the chat runtime's own turn unless a test hands in another.
using TurnRunner = std::function<async::Task<RunOutcome>(runtime::pending::PendingChatRequest,
                                                         std::shared_ptr<agent_runtime::AgentRuntime>)>;

// The parts of the application state a run's state spans besides the book itself.
struct RunPeers {
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry;  // none in hand-built states
  std::shared_ptr<ActiveRuns> active_runs;                // likewise
};

struct RunBook {
  async::AsyncMutex mutex;
  // The names the collections' readers use; all are `mutex`.
  async::AsyncMutex& records_mutex = mutex;
  async::AsyncMutex& current_mutex = mutex;
  async::AsyncMutex& busy_mutex = mutex;
  std::map<std::string, RunRecord> records;    // run id -> record
  std::map<std::string, std::string> current;  // conversation id -> run id
  std::set<std::string> busy;                  // occupied conversations
  // Lets one task-notification wake start run at a time.
  async::AsyncMutex wake_start_lock;
  TurnRunner run_turn;
  // Where an occupied conversation is kept from the cloud sync (after the book's own lock, never under it).
  std::shared_ptr<server::cloud_sync::SyncApplyLock> sync_apply = server::cloud_sync::sync_apply_lock();

  RunBook() = default;
  RunBook(const RunBook&) = delete;
  RunBook& operator=(const RunBook&) = delete;

  // Admission: occupies the conversation and registers the run, both or neither. Refuses with
  // kConversationBusyText while the conversation is occupied (or `compacting` says it is), else with the
  // registry's own text.
  async::Task<Status> admit(RunPeers peers, std::string conversation_id, std::string run_id,
                            std::function<bool()> compacting = {});
  // Undoes an admission whose start failed later: the registry entry, then the busy mark.
  async::Task<void> abandon(RunPeers peers, std::string conversation_id, std::string run_id);
  // The start: the "running" record, the current run and the active run, in one step.
  async::Task<void> publish_running(RunPeers peers, std::string conversation_id, std::string run_id);
  // The end of a started run: its final record (Cancelled when a stop was asked meanwhile, else Failed or
  // Succeeded), then the conversation freed in the busy set, the registry, the current and active runs
  // (these two only while they still name this run). Answers the final status.
  async::Task<RunStatus> finish(RunPeers peers, std::string conversation_id, std::string run_id, bool failed,
                                std::optional<std::string> error);
  // A queued run's record.
  async::Task<void> record_queued(std::string conversation_id, std::string run_id);

  // What the book says of one conversation, read in one step (for checks).
  struct ConversationView {
    bool busy = false;
    std::optional<std::string> current;
    std::optional<std::string> active;
    std::optional<std::string> registered;
  };
  async::Task<ConversationView> view(RunPeers peers, std::string conversation_id);

  // Who waits for a run's end: told once the run task has settled it (the waiter of a run that never
  // starts is forgotten by whoever registered it). A lock of its own, taken with no other held.
  async::OneshotReceiver<RunOutcome> await_end(const std::string& run_id);
  void tell_end(const std::vector<std::string>& run_ids, const RunOutcome& outcome);
  void forget_end(const std::string& run_id);

  // Runs begun for their account by its own work (a schedule's firing, an employee's run): that account's
  // leaving cuts them. A page's own run is not marked: it goes on to its end in its account's own store,
  // so the same account signing in again sees it whole. (An IM turn is told by its output binding.)
  void mark_cut_on_leaving(const std::string& run_id);
  // Whether any of `run_ids` was marked; their marks go.
  bool take_cut_on_leaving(const std::vector<std::string>& run_ids);

 private:
  // `finish` under the book's lock, without the sync's hold.
  async::Task<RunStatus> settle(RunPeers peers, std::string conversation_id, std::string run_id, bool failed,
                                std::optional<std::string> error);
  std::mutex end_mutex_;
  std::multimap<std::string, async::OneshotSender<RunOutcome>> end_waiters_;
  std::set<std::string> cut_on_leaving_;  // under end_mutex_
};

}  // namespace tarvo::web_api
