/*
 * Decides whether a conversation may start a run and keeps its entry in a map behind a mutex that
 * can recover from poisoning. Both begin overloads go through admit, which refuses or replaces an
 * existing entry, checks the limit and inserts the new one. Finishing removes an entry by run id,
 * and link_model_call attaches a model call to an entry or creates one. Each of these does its
 * checks and changes under a single lock.
 */
#include "runtime/run/run_registry.h"

#include <chrono>

#include <fmt/format.h>

#include "common/uuid.h"
#include "logging/logging.h"

namespace tarvo::runtime::run {

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::run_registry";
}

RunRegistryGuard lock_run_registry(RuntimeRunRegistry& registry) {
  auto recovered = registry.mutex().lock_recover();
  if (recovered.was_poisoned) {
    TLOG_WARN(kLogTarget, "RuntimeRunRegistry mutex poisoned; recovering state");
    // Cleared so that later locks do not report the same poisoning again.
    recovered.guard.clear_poison();
  }
  return std::move(recovered.guard);
}

namespace {

Status admit(RuntimeRunRegistry& registry, const std::string& conversation_id, std::string run_id,
             async::CancelSignalSender cancel) {
  auto guard = lock_run_registry(registry);
  RunMap& runs = *guard;
  if (auto it = runs.find(conversation_id); it != runs.end()) {
    RunEntry& old = it->second;
    if (old.state == RunState::Active) {
      // Cancellation is read from the signal, since a cancelled run keeps the Active state until
      // it is removed.
      if (!old.cancel_requested()) return fail("This conversation is already processing.");
      TLOG_INFO(
          kLogTarget,
          "RuntimeRunRegistry replacing cancelled stale run: session_id={}, old_run_id={}, new_run_id={}",
          conversation_id, old.run_id, run_id);
    } else {
      TLOG_INFO(kLogTarget,
                "RuntimeRunRegistry replacing suspended run with new turn: session_id={}, old_run_id={}, "
                "new_run_id={}",
                conversation_id, old.run_id, run_id);
      // The waiting turn and everyone watching it learn that it is over.
      old.cancel.send(true);
    }
    // Erased before the count so the old run does not take its successor's place: with 99 active
    // entries including this cancelled one, 98 remain and the new run fits. The reference to the
    // old entry is invalid from here on.
    runs.erase(it);
  }
  std::size_t active = 0;
  for (const auto& [id, entry] : runs)
    if (entry.state == RunState::Active) ++active;
  if (active >= kMaxConcurrentConversations)
    return fail(fmt::format("Maximum concurrent conversations reached ({}). Please wait.",
                            kMaxConcurrentConversations));
  // The key is free at this point, because an earlier entry was either erased above or led to a
  // refusal.
  runs.emplace(conversation_id, RunEntry{std::move(run_id), RunState::Active, "pre-" + new_uuid_v4_text(),
                                         std::chrono::steady_clock::now(), std::move(cancel), std::nullopt});
  return {};
}

}  // namespace

Status begin_conversation_run(RuntimeRunRegistry& registry, const std::string& conversation_id,
                              std::string run_id) {
  return admit(registry, conversation_id, std::move(run_id), async::CancelSignalSender(false));
}

Status begin_conversation_run(RuntimeRunRegistry& registry, const std::string& conversation_id, NewRun run) {
  return admit(registry, conversation_id, std::move(run.run_id), std::move(run.cancel));
}

std::optional<RunEntry> finish_conversation_run(RuntimeRunRegistry& registry,
                                                const std::string& conversation_id,
                                                const std::string& run_id) {
  auto guard = lock_run_registry(registry);
  auto it = guard->find(conversation_id);
  // The run id check protects a successor: if run A was replaced by run B, a late finish of A
  // finds B's id and removes nothing.
  if (it == guard->end() || it->second.run_id != run_id) return std::nullopt;
  RunEntry removed = std::move(it->second);
  guard->erase(it);
  return removed;
}

Result<async::CancelSignalReceiver> RuntimeRunRegistry::link_model_call(const std::string& conversation_id,
                                                                        const std::string& task_id) {
  auto guard = lock_run_registry(*this);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = guard->find(conversation_id); it != guard->end()) {
    RunEntry& entry = it->second;
    // Subscribing before reading the signal leaves no gap: a cancel is either seen by the check
    // below or reaches the returned receiver. On refusal the entry keeps its former task id and
    // start time.
    async::CancelSignalReceiver receiver = entry.cancel.subscribe();
    if (receiver.current()) return fail("Conversation cancelled before stream started");
    entry.task_id = task_id;
    entry.task_started_at = now;
    return receiver;
  }
  // Without an admitted run, an entry is made here and counts as active in later admissions. For
  // conversation "c1" its run id is "legacy-c1", which a finish must pass to remove it.
  RunEntry entry{"legacy-" + conversation_id,      RunState::Active, task_id, now,
                 async::CancelSignalSender(false), std::nullopt};
  // Taken before the entry, with its sender, is moved into the map.
  async::CancelSignalReceiver receiver = entry.cancel.subscribe();
  guard->emplace(conversation_id, std::move(entry));
  return receiver;
}

}  // namespace tarvo::runtime::run
