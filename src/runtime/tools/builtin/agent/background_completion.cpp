#include <string>

#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/runtime_event.h"
#include "runtime/tools/builtin/agent/default_launcher.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/shell/task_transcript.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kLogTarget = "app_lib::llm::tool_executor::spawn_subagent";

// One row of the completion table.
struct CompletionTexts {
  shell::TranscriptLine line;
  std::string status;
  std::string summary;
  std::string result;
  runtime::agent::AsyncTaskStatus final_status = runtime::agent::AsyncTaskStatus::Completed;
};

CompletionTexts completion_texts(const std::string& name, const runtime::agent::SubagentWorkerOutcome& outcome) {
  if (const auto* ok = std::get_if<runtime::agent::WorkerSucceeded>(&outcome)) {
    const std::string& result = ok->output.envelope.output;
    return {shell::assistant_transcript_line(result), "completed", "Agent '" + name + "' completed", result,
            runtime::agent::AsyncTaskStatus::Completed};
  }
  if (const auto* err = std::get_if<runtime::agent::WorkerErrored>(&outcome)) {
    return {shell::error_transcript_line(err->error), "failed", "Agent '" + name + "' failed", err->error,
            runtime::agent::AsyncTaskStatus::Failed};
  }
  const std::string panic = "panic: " + std::get<runtime::agent::WorkerPanicked>(outcome).message;
  return {shell::error_transcript_line(panic), "failed", "Agent '" + name + "' panicked", panic,
          runtime::agent::AsyncTaskStatus::Failed};
}

void queue_notification(const SubagentCompletionContext& ctx, const std::string& status,
                        const std::string& summary, const std::string& result) {
  std::string text = shell::render_shell_task_status(ctx.agent_id, ctx.tool_call_id, ctx.transcript_target,
                                                     status, summary, result);
  if (ctx.notifications) {
    runtime::agent::enqueue_task_notification(*ctx.notifications, ctx.agent_id, std::move(text), ctx.conversation_id,
                                     ctx.parent_run_id);
  }
}

}  // namespace

async::Task<void> complete_background_subagent(SubagentCompletionContext ctx, runtime::agent::SubagentWorkerOutcome outcome) {
  const std::string& id = ctx.agent_id;
  const std::optional<runtime::agent::AsyncTaskRecord> record =
      ctx.tasks ? runtime::agent::get_async_task(*ctx.tasks, id) : std::nullopt;
  if (record && record->status == runtime::agent::AsyncTaskStatus::Killed) {
    const std::string stopped = "Agent '" + ctx.display_name + "' was stopped before completion.";
    if (Status s =
            shell::append_transcript_line(ctx.transcript_target, shell::error_transcript_line(stopped));
        !s) {
      TLOG_WARN(
          kLogTarget,
          "[spawn_subagent async {}] killed transcript append failed: {}; downstream task_output may be "
          "empty",
          id, s.error().message());
    }
    queue_notification(ctx, "killed", stopped, stopped);
    TLOG_INFO(kLogTarget,
              "[spawn_subagent async {}] task was killed; wrote terminal closure and suppressed late worker "
              "result",
              id);
    co_await emit_child_agent_idle(ctx);
    co_return;
  }

  if (const auto* err = std::get_if<runtime::agent::WorkerErrored>(&outcome)) {
    TLOG_WARN(kLogTarget, "[spawn_subagent async] agent '{}' ({}) failed: {}", id, ctx.display_name,
              err->error);
  } else if (const auto* panic = std::get_if<runtime::agent::WorkerPanicked>(&outcome)) {
    TLOG_ERROR(kLogTarget, "[spawn_subagent async] agent '{}' ({}) PANICKED: {}", id, ctx.display_name,
               panic->message);
  }
  CompletionTexts texts = completion_texts(ctx.display_name, outcome);
  if (Status s = shell::append_transcript_line(ctx.transcript_target, texts.line); !s) {
    TLOG_WARN(kLogTarget,
              "[spawn_subagent async {}] transcript append failed: {}; downstream task_output may be empty",
              id, s.error().message());
  }
  queue_notification(ctx, texts.status, texts.summary, texts.result);
  if (ctx.tasks) runtime::agent::set_async_task_status(*ctx.tasks, id, texts.final_status);
  co_await emit_child_agent_idle(ctx);
}

async::Task<void> emit_child_agent_idle(SubagentCompletionContext ctx) {
  if (!ctx.event_sink) co_return;
  if (!ctx.parent_run_id) {
    TLOG_DEBUG(kLogTarget, "[spawn_subagent async {}] no parent run id; skipping child AgentIdle event",
               ctx.agent_id);
    co_return;
  }
  events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(
      ctx.conversation_id, *ctx.parent_run_id, events::RuntimeEvent{events::event::AgentIdle{ctx.agent_id, true}});
  Status emitted = co_await events::emit_runtime_event(*ctx.event_sink, std::move(envelope));
  if (!emitted) {
    TLOG_WARN(kLogTarget, "[spawn_subagent async {}] emit child AgentIdle failed: {}", ctx.agent_id,
              emitted.error().message());
  }
}

}  // namespace tarvo::runtime::tools::builtin::agent
