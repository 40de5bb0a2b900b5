#pragma once
// The process-wide registry of running conversations: one entry per conversation id, either an active run
// or a run suspended for a human answer, each with its run id and cancellation signal. The model gateway
// notes the task id and start time of the model call in progress on the entry.
//
// The lock is held only for short map operations, never across a wait.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "common/async/cancel_signal.h"
#include "common/async/poison_mutex.h"
#include "common/result.h"
#include "llm/model_call_runs.h"

namespace tarvo::runtime::run {

inline constexpr std::size_t kMaxConcurrentConversations = 99;

enum class RunState { Active, SuspendedForHuman };

struct RunEntry {
  std::string run_id;
  RunState state = RunState::Active;
  // "pre-" + a fresh UUID at admission; the model gateway puts its stream's id and start in their place.
  std::optional<std::string> task_id;
  std::optional<std::chrono::steady_clock::time_point> task_started_at;
  async::CancelSignalSender cancel;
  // Why the run waits, while it is suspended for a human answer.
  std::optional<std::string> suspension_reason;

  bool cancel_requested() const { return cancel.subscribe().current(); }
};

// A run to register with a signal the caller already watches (it should start false).
struct NewRun {
  std::string run_id;
  async::CancelSignalSender cancel;
};

using RunMap = std::map<std::string, RunEntry>;

class RuntimeRunRegistry final : public llm::ModelCallRuns {
 public:
  async::PoisonMutex<RunMap>& mutex() { return entries_; }

  Result<async::CancelSignalReceiver> link_model_call(const std::string& conversation_id,
                                                      const std::string& task_id) override;

 private:
  async::PoisonMutex<RunMap> entries_;
};

using RunRegistryGuard = async::PoisonMutex<RunMap>::Guard;

// Locks the registry; a lock poisoned by an earlier failure is taken over with the state it holds
// ("RuntimeRunRegistry mutex poisoned; recovering state").
RunRegistryGuard lock_run_registry(RuntimeRunRegistry& registry);

// Admits an active run, in one pass under the lock. An active, uncancelled run of the conversation refuses
// ("This conversation is already processing."); a cancelled one that has not finished yet is removed; a
// suspended one is cancelled (true on its signal) and removed. Then the active entries are counted
// (cancelled ones included, suspended ones not): 99 or more refuse ("Maximum concurrent conversations
// reached (99). Please wait."), and a replacement made before stays made. Otherwise a new active entry
// with a new signal (false), task id "pre-" + UUID and the start time now is inserted.
Status begin_conversation_run(RuntimeRunRegistry& registry, const std::string& conversation_id,
                              std::string run_id);
// The same with the caller's signal in place of a new one.
Status begin_conversation_run(RuntimeRunRegistry& registry, const std::string& conversation_id, NewRun run);

// Removes the conversation's entry (in either state) only when it carries exactly `run_id`, and hands it
// back. Never cancels and never logs.
std::optional<RunEntry> finish_conversation_run(RuntimeRunRegistry& registry,
                                                const std::string& conversation_id,
                                                const std::string& run_id);

}  // namespace tarvo::runtime::run
