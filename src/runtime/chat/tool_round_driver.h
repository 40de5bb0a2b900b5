#pragma once
// One tool round: every tool call of one assistant message. The round checks every call first (ids and
// names trimmed, arguments an object), answers calls outside the engine's allow-list itself, then runs the
// rest: shell calls and calls that are not concurrency-safe alone, consecutive concurrency-safe calls as
// one batch awaited together. A stopped turn, or a shell call that failed, cancels the calls not yet
// started. Calls the round answers itself are published as ToolCompleted at once, in call order. The
// result holds one element per valid call, in call order; the round never fails.
//
//   std::vector<RoundToolResult> results =
//       co_await run_tool_round(calls, engine, engine->run_context, engine->bus);
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/async/task_fwd.h"
#include "runtime/agent/agent_run_context.h"
#include "runtime/events/event_bus.h"
#include "runtime/query_engine/query_engine.h"

namespace tarvo::runtime::chat {

// A result the round made for a call it refused or cancelled; always an error result.
struct SyntheticToolCompletion {
  std::string tool_call_id;
  std::string tool_name;
  std::string content;
  std::string message_id;  // "tool-" + UUID v4
  bool operator==(const SyntheticToolCompletion&) const = default;
};

using RoundToolResult = std::variant<query_engine::ToolCallOutcome, SyntheticToolCompletion>;

// The two tools whose failure cancels the rest of the round and that never run beside another call.
bool is_shell_tool_name(std::string_view name);

// Runs the round. Milestones "tool.round.started", "tool.round.invalid_call" and "tool.round.completed" go
// to logs/metrics.jsonl under the registered data home.
async::Task<std::vector<RoundToolResult>> run_tool_round(std::vector<tools::RuntimeToolCall> calls,
                                                         std::shared_ptr<query_engine::QueryEngine> engine,
                                                         agent::AgentRunContext run_context, events::EventBus bus);

}  // namespace tarvo::runtime::chat
