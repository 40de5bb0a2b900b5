#include "runtime/chat/turn_human_wait.h"

#include <utility>

#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::runtime::chat {
namespace {
constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
}  // namespace

async::Task<void> suspend_run_for_interaction(HumanWaitContext ctx) {
  if (!ctx.driver->run_suspension) co_return;
  auto suspended = co_await ctx.driver->run_suspension->suspend_active_run(ctx.run_context.conversation_id,
                                                                           ctx.run_context.run_id);
  if (!suspended)
    TLOG_WARN(kLogTarget,
              "[chat_turn_driver] failed to suspend active run for user interaction session={} run={}: {}",
              ctx.run_context.conversation_id, ctx.run_context.run_id, suspended.error().display());
}

async::Task<Status> resume_run_after_interaction(HumanWaitContext ctx) {
  if (!ctx.driver->run_suspension) co_return Status{};
  auto resumed = co_await ctx.driver->run_suspension->resume_suspended_run(
      ctx.run_context.conversation_id, ctx.run_context.run_id, ctx.run_context.cancel);
  if (!resumed) co_return fail(resumed.error().display());
  co_return Status{};
}

async::Task<Status> emit_turn_runtime_event(HumanWaitContext ctx, events::RuntimeEvent event) {
  events::RuntimeEventEnvelope envelope =
      events::build_runtime_event_envelope(ctx.run_context.conversation_id, ctx.run_context.run_id, std::move(event));
  co_return co_await events::emit_runtime_event(ctx.driver->bus, std::move(envelope));
}

async::Task<Result<query_engine::ToolCallOutcome>> refused_call_result(HumanWaitContext ctx, std::string tool_call_id,
                                                         std::string tool_name, std::string text) {
  const std::string message_id = "tool-" + new_uuid_v4_text();
  events::event::ToolCompleted completed;
  completed.tool_call_id = tool_call_id;
  completed.tool_name = tool_name;
  completed.content = text;
  completed.message_id = message_id;
  completed.is_error = true;
  if (auto st = co_await emit_turn_runtime_event(ctx, events::RuntimeEvent(std::move(completed))); !st)
    co_return tl::unexpected(st.error());
  query_engine::outcome::Completed done;
  done.tool_call_id = std::move(tool_call_id);
  done.tool_name = tool_name;
  done.result.tool_name = std::move(tool_name);
  done.result.content = std::move(text);
  done.result.is_error = true;
  done.message_id = message_id;
  done.result_size_limit = kDriverResultSizeLimit;
  co_return query_engine::ToolCallOutcome(std::move(done));
}

}  // namespace tarvo::runtime::chat
