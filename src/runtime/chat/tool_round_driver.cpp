/*
 * Runs the tool calls of one model turn and returns their results in the order the calls were
 * made. A first pass drops malformed calls and answers disallowed ones with a synthetic error; the
 * rest go to a pending list. A second pass walks that list, running neighbouring concurrency-safe
 * calls together and others one at a time, and stops early on cancellation or after a failed shell
 * call. Results therefore arrive out of order, and the position stored with each one is used to
 * sort them at the end.
 */
#include "runtime/chat/tool_round_driver.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/tools/tool_descriptor.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::tool_round_driver";

struct PendingCall {
  // Index in the original call list, kept because dropped and blocked calls make the pending index
  // differ from it.
  std::size_t position = 0;
  tools::RuntimeToolCall call;
};

struct Positioned {
  std::size_t position = 0;
  RoundToolResult result;
};

std::string synthetic_message_id() { return "tool-" + new_uuid_v4_text(); }

// Milestones describe the round as a whole, so the tool-call id and tool name are written as empty
// strings.
void emit_round_milestone(const agent::AgentRunContext& context, std::string_view event, bool ok,
                          std::optional<std::string> error, nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), context.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), context.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), "");
  entry.ok = ok;
  if (error) entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), std::move(*error));
  // Setting a string key on an array or a scalar would throw, so such a payload is replaced with
  // an empty object.
  if (!payload.is_object()) payload = nlohmann::json::object();
  payload["toolName"] = "";
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

// Tells event listeners about a call that was answered without being run. A failed emit is logged
// and not passed on, so the caller still adds the result to the round.
async::Task<void> publish_synthetic_completion(agent::AgentRunContext context, events::EventBus bus,
                                               SyntheticToolCompletion completion) {
  events::event::ToolCompleted completed;
  completed.tool_call_id = completion.tool_call_id;
  completed.tool_name = completion.tool_name;
  completed.content = completion.content;
  completed.message_id = completion.message_id;
  completed.is_error = true;
  auto envelope = events::build_runtime_event_envelope(context.conversation_id, context.run_id, std::move(completed));
  Status emitted = co_await events::emit_runtime_event(std::move(bus), std::move(envelope));
  if (!emitted)
    TLOG_WARN(kLogTarget, "[ToolRoundDriver] failed to emit blocked completion for {}: {}",
              completion.tool_call_id, emitted.error().full_text());
}

std::string join_names(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

bool run_cancelled(const agent::AgentRunContext& context) {
  // The null test guards the lookup: a context without a cancel handle is never seen as cancelled.
  return context.cancel && cancellation::cancellation_reason(context.cancel).has_value();
}

// Ask and interaction outcomes give false, so a shell call that waits for the user does not cancel
// the calls after it.
bool completed_with_error(const query_engine::ToolCallOutcome& outcome) {
  const auto* done = std::get_if<query_engine::outcome::Completed>(&outcome);
  return done && done->result.is_error;
}

// An outcome for a batch call whose task ended without one (it threw); never expected, never lost.
query_engine::ToolCallOutcome failed_outcome(const tools::RuntimeToolCall& call, const Error& error) {
  tools::ToolResult failed;
  failed.tool_name = call.name;
  failed.content = "Error: " + error.full_text();
  failed.is_error = true;
  return query_engine::ToolCallOutcome{query_engine::outcome::Completed{call.id, call.name, std::move(failed), synthetic_message_id(),
                                            tools::kDefaultResultSizeLimit, std::nullopt, std::nullopt,
                                            false}};
}

// Aborts the started calls of a batch if the round itself is dropped while it awaits them.
struct BatchScope {
  std::vector<async::TaskHandle> handles;
  ~BatchScope() {
    for (const auto& h : handles) h.abort();
  }
};

async::Task<void> run_batch_call(std::shared_ptr<query_engine::QueryEngine> engine, tools::RuntimeToolCall call,
                                 std::shared_ptr<std::optional<query_engine::ToolCallOutcome>> slot) {
  *slot = co_await query_engine::execute_round_tool_call(std::move(engine), std::move(call));
}

async::Task<std::vector<query_engine::ToolCallOutcome>> run_batch(std::shared_ptr<query_engine::QueryEngine> engine,
                                                    std::vector<tools::RuntimeToolCall> calls) {
  // The calls are spawned on the executor this coroutine runs on.
  auto ex = co_await boost::asio::this_coro::executor;
  BatchScope scope;
  std::vector<std::shared_ptr<std::optional<query_engine::ToolCallOutcome>>> slots;
  for (const auto& call : calls) {
    // Task and batch share ownership of the slot, so a task can still write its outcome after this
    // frame is gone.
    slots.push_back(std::make_shared<std::optional<query_engine::ToolCallOutcome>>());
    scope.handles.push_back(async::spawn(ex, run_batch_call(engine, call, slots.back())));
  }
  std::vector<query_engine::ToolCallOutcome> outcomes;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Joined in call order, whichever finishes first, so outcomes[i] belongs to calls[i]; the
    // caller relies on that to match positions.
    Status ended = co_await scope.handles[i].join();
    // The slot decides, not the join status: an outcome that was stored is used, and an empty slot
    // becomes an error result, which keeps the two lists the same length.
    if (*slots[i]) {
      outcomes.push_back(std::move(**slots[i]));
    } else {
      outcomes.push_back(
          failed_outcome(calls[i], ended ? Error("tool call ended without an outcome") : ended.error()));
    }
  }
  // Each task has been joined by now; clearing the list leaves the destructor with nothing to
  // abort.
  scope.handles.clear();
  co_return outcomes;
}

}  // namespace

bool is_shell_tool_name(std::string_view name) {
  return tools::tool_has(name, &tools::ToolDescriptor::runs_commands);
}

async::Task<std::vector<RoundToolResult>> run_tool_round(std::vector<tools::RuntimeToolCall> calls,
                                                         std::shared_ptr<query_engine::QueryEngine> engine,
                                                         agent::AgentRunContext run_context, events::EventBus bus) {
  emit_round_milestone(run_context, "tool.round.started", true, std::nullopt,
                       nlohmann::json{{"callCount", calls.size()}});

  std::vector<Positioned> results;
  std::vector<PendingCall> pending;
  // A null pointer means no restriction, whereas an empty list that is present blocks every valid
  // call.
  const std::vector<std::string>* allowed =
      engine && engine->allowed_tool_names ? &*engine->allowed_tool_names : nullptr;

  // Every call is checked before any runs.
  for (std::size_t position = 0; position < calls.size(); ++position) {
    tools::RuntimeToolCall& call = calls[position];
    std::string id(unicode::trim(call.id));
    std::string name(unicode::trim(call.name));
    std::optional<std::string> invalid;
    // The checks run in this order so that each message can name what is already known to be
    // present: the id first, then the name.
    if (id.empty()) {
      invalid = "tool_call_id is empty";
    } else if (name.empty()) {
      invalid = "tool_name is empty for id " + id;
    } else if (!call.input.is_object()) {
      invalid = "tool args must be a JSON object for id " + id + " name " + name;
    }
    if (invalid) {
      TLOG_WARN(kLogTarget, "[ToolRoundDriver] dropping invalid tool call: {}", *invalid);
      // An invalid call gets no result at all, just this milestone. With three calls and one
      // invalid, the round starts with callCount 3 and completes with 2.
      emit_round_milestone(run_context, "tool.round.invalid_call", false, *invalid,
                           nlohmann::json{{"index", position}});
      continue;
    }
    // The trimmed texts replace the originals, so the allowed check, the execution and the results
    // use the same id and name.
    call.id = std::move(id);
    call.name = std::move(name);
    if (allowed && std::find(allowed->begin(), allowed->end(), call.name) == allowed->end()) {
      TLOG_WARN(kLogTarget, "[ToolRoundDriver] Blocked tool '{}' (id={}) — not in allowed set", call.name,
                call.id);
      SyntheticToolCompletion blocked{
          call.id, call.name,
          "Error: Tool '" + call.name +
              "' is not available in the current analysis step. Available tools: " + join_names(*allowed),
          synthetic_message_id()};
      co_await publish_synthetic_completion(run_context, bus, blocked);
      // Stored ahead of the calls that will run, even those with a lower position; the final sort
      // puts it back in place.
      results.push_back({position, std::move(blocked)});
      continue;
    }
    pending.push_back({position, std::move(call)});
  }

  const tools::ToolDispatcher* dispatcher = engine ? engine->dispatcher.get() : nullptr;
  // Shell calls are kept out whatever the dispatcher says, because a failing one must be able to
  // stop those after it. With no dispatcher, or no answer from it, a call runs alone.
  auto batchable = [&](const tools::RuntimeToolCall& call) {
    return !is_shell_tool_name(call.name) && dispatcher &&
           dispatcher->query_tool_concurrency_safe(call.name, call.input).value_or(false);
  };

  std::optional<std::string> failed_shell;
  std::size_t next = 0;
  while (next < pending.size()) {
    std::optional<std::string> cancel_text;
    // Tested before each batch or single call, not during one. Cancellation is tested first, so
    // its text is used when a shell call has failed as well.
    if (run_cancelled(run_context)) {
      cancel_text = "Cancelled because the turn was stopped.";
    } else if (failed_shell) {
      cancel_text = "Cancelled because the earlier " + *failed_shell + " call failed.";
    }
    if (cancel_text) {
      // Answers the whole remainder, shell or not, so each pending call still ends with a result
      // for its id.
      for (; next < pending.size(); ++next) {
        const auto& call = pending[next].call;
        SyntheticToolCompletion cancelled{call.id, call.name, *cancel_text, synthetic_message_id()};
        co_await publish_synthetic_completion(run_context, bus, cancelled);
        results.push_back({pending[next].position, std::move(cancelled)});
      }
      break;
    }

    const PendingCall& first = pending[next];
    if (batchable(first.call)) {
      // Extends the batch over direct neighbours only, so a call never overtakes an unsafe one
      // before it. For safe, safe, shell, safe the steps are a batch of two, the shell call alone,
      // then a batch of one.
      std::size_t end = next + 1;
      while (end < pending.size() && batchable(pending[end].call)) ++end;
      std::vector<tools::RuntimeToolCall> batch;
      for (std::size_t i = next; i < end; ++i) batch.push_back(pending[i].call);
      auto outcomes = co_await run_batch(engine, std::move(batch));
      for (std::size_t i = next; i < end; ++i)
        results.push_back({pending[i].position, std::move(outcomes[i - next])});
      next = end;
      continue;
    }

    query_engine::ToolCallOutcome outcome = co_await query_engine::execute_round_tool_call(engine, first.call);
    // Only a failed shell call stops the round; errors from other tools, batched or single, let
    // the next calls run.
    if (is_shell_tool_name(first.call.name) && completed_with_error(outcome)) failed_shell = first.call.name;
    results.push_back({first.position, std::move(outcome)});
    ++next;
  }

  // If call 0 ran and call 1 was blocked, the list holds 1 before 0 here; sorting by position
  // gives 0, 1.
  std::stable_sort(results.begin(), results.end(),
                   [](const Positioned& a, const Positioned& b) { return a.position < b.position; });
  std::vector<RoundToolResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(r.result));
  emit_round_milestone(run_context, "tool.round.completed", true, std::nullopt,
                       nlohmann::json{{"callCount", out.size()}});
  co_return out;
}

}  // namespace tarvo::runtime::chat
