#pragma once
// The gateway's own operations on the run registry, for code that drives model calls outside the session
// runtime (headless turns, compaction, sub-agents, the stop handling).
#include <string>

#include "common/result.h"
#include "runtime/run/run_registry.h"

namespace tarvo::runtime::run {

// Registers the run; on success logs "Gateway marked busy for conversation <id> (active=N)".
Status mark_gateway_busy(RuntimeRunRegistry& registry, const std::string& conversation_id, NewRun run);
// Removes the entry only when it carries `run_id`.
void clear_active_task(RuntimeRunRegistry& registry, const std::string& conversation_id,
                       const std::string& run_id);
// Removes the conversation's entry whatever its run id; its signal is dropped without being set.
void clear_active_task_for_conversation(RuntimeRunRegistry& registry, const std::string& conversation_id);
// Requests cancellation of the conversation's run; the entry stays.
void cancel_streaming_task(RuntimeRunRegistry& registry, const std::string& conversation_id);

}  // namespace tarvo::runtime::run
