/*
 * Wraps the run registry with log lines for callers that start, end or cancel a run by
 * conversation id. Admission and removal by run id go through the registry's own functions, which
 * take the lock themselves; the other operations lock the map here. Log lines are written once the
 * lock is released.
 */
#include "runtime/run/gateway_runs.h"

#include "llm/gateway.h"
#include "logging/logging.h"

namespace tarvo::runtime::run {

using llm::detail::kGatewayLogTarget;

Status mark_gateway_busy(RuntimeRunRegistry& registry, const std::string& conversation_id, NewRun run) {
  if (auto begun = begin_conversation_run(registry, conversation_id, std::move(run)); !begun) return begun;
  if (logging::level_enabled(logging::Level::info)) {
    // The count takes the lock a second time, after admission, so it is a snapshot that other
    // threads may already have changed.
    std::size_t active = 0;
    {
      auto guard = lock_run_registry(registry);
      for (const auto& [id, entry] : *guard)
        if (entry.state == RunState::Active) ++active;
    }
    TLOG_INFO(kGatewayLogTarget, "Gateway marked busy for conversation {} (active={})", conversation_id,
              active);
  }
  return {};
}

void clear_active_task(RuntimeRunRegistry& registry, const std::string& conversation_id,
                       const std::string& run_id) {
  if (finish_conversation_run(registry, conversation_id, run_id))
    TLOG_INFO(kGatewayLogTarget, "Cleared active task: conversation_id={}, run_id={}", conversation_id,
              run_id);
}

void clear_active_task_for_conversation(RuntimeRunRegistry& registry, const std::string& conversation_id) {
  std::optional<RunEntry> removed;
  {
    auto guard = lock_run_registry(registry);
    if (auto it = guard->find(conversation_id); it != guard->end()) {
      // Moved out so that the entry and its signal sender are destroyed after the lock is
      // released.
      removed.emplace(std::move(it->second));
      guard->erase(it);
    }
  }
  if (removed && !removed->run_id.empty())
    TLOG_INFO(kGatewayLogTarget, "Cleared active task: conversation_id={}, run_id={}", conversation_id,
              removed->run_id);
}

void cancel_streaming_task(RuntimeRunRegistry& registry, const std::string& conversation_id) {
  {
    auto guard = lock_run_registry(registry);
    // The entry stays Active and counts towards the limit until it is finished or replaced.
    if (auto it = guard->find(conversation_id); it != guard->end()) it->second.cancel.send(true);
  }
  TLOG_INFO(kGatewayLogTarget, "Cancelled streaming task for conversation: {}", conversation_id);
}

}  // namespace tarvo::runtime::run
