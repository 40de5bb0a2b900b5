/*
 * Decides from a step's stop reason, its tool calls and the configured stop hooks whether a turn
 * goes on, and builds the messages that send the model back to work. Nothing is remembered here:
 * the continuation count, the image rounds and the stop-hook state belong to the caller, who must
 * carry them from step to step for the limits to hold. Failures around the hooks are logged and
 * let the turn proceed.
 */
#include "runtime/chat/turn_steering.h"

#include <algorithm>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/chat/team_lead_guards.h"
#include "runtime/tools/builtin/shell_confinement.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {
using nlohmann::json;
constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
// Serves both as the matcher value hooks are selected by and as the tool name given to the runner.
constexpr const char* kStopToolName = "__stop__";
}  // namespace

ContinuationDecision decide_output_continuation(std::uint64_t& count,
                                                const std::optional<std::string>& stop_reason,
                                                std::string_view step_text) {
  ContinuationDecision out;
  if (!stop_reason || *stop_reason != "max_tokens") return out;
  // Starting from 0, three cut answers raise the count to 3 and continue; the fourth finds 3, gets
  // LimitReached and leaves the count alone.
  if (count >= kMaxOutputContinuations) {
    out.kind = ContinuationDecision::Kind::LimitReached;
    return out;
  }
  ++count;
  out.kind = ContinuationDecision::Kind::Continue;
  // The cut text goes back as the assistant's own message before the prompt, so the model sees
  // where to resume.
  out.messages.push_back(json{{"content", std::string(step_text)}, {"role", "assistant"}});
  out.messages.push_back(meta_reminder(std::string(kContinuationPrompt)));
  return out;
}

json repeated_image_reminder() {
  return meta_reminder(
      "<system-reminder>本轮的 ImageTask "
      "已成功生成图片。你无法在当前工具链中直接检查图片像素；不要因为猜测图片是否相似而再次调用 "
      "ImageTask。现在请直接向用户展示已经生成的图片并说明结果。如需继续改图，等待用户基于预览提出明确修改要"
      "求。</"
      "system-reminder>");
}

// One image-making call among several is enough to block the whole step. The tool's descriptor
// decides, not a fixed name.
bool blocks_repeated_image(std::uint64_t image_rounds, const std::vector<llm::ToolCall>& calls) {
  return image_rounds > 0 && std::any_of(calls.begin(), calls.end(), [](const llm::ToolCall& c) {
           return tools::tool_has(c.name, &tools::ToolDescriptor::makes_images);
         });
}

// A hook without a matcher is taken as well; a matcher must equal the name as a whole, as no
// patterns are expanded.
std::vector<hooks::HookDefinition> select_stop_hooks(const std::vector<hooks::HookDefinition>& hooks) {
  std::vector<hooks::HookDefinition> out;
  for (const auto& hook : hooks)
    if (hook.event == hooks::HookEvent::Stop && (!hook.matcher || *hook.matcher == kStopToolName))
      out.push_back(hook);
  return out;
}

json stop_hook_input(bool cancelled, std::string_view answer_text) {
  return json{{"content", std::string(answer_text)},
              {"stop_reason", cancelled ? "cancelled" : "content_complete"}};
}

async::Task<StopHookDecision> run_stop_hooks(std::shared_ptr<const std::vector<hooks::HookDefinition>> hooks,
                                             std::optional<std::filesystem::path> workspace, bool cancelled,
                                             std::string answer_text, std::shared_ptr<StopHookState> state,
                                             std::shared_ptr<const tools::CapabilityContext> capability) {
  StopHookDecision out;
  // `state` must not be null once hooks are given. After a block, later calls return Proceed, so
  // hooks cannot hold a turn in a loop.
  if (!hooks || state->blocked) co_return out;
  std::vector<hooks::HookDefinition> selected = select_stop_hooks(*hooks);
  if (selected.empty()) co_return out;
  std::optional<platform::WriteConfinement> confinement;
  if (capability) {
    // Canonicalising the folders reads the disk.
    auto plan = [capability] { return tools::builtin::hook_write_confinement(*capability); };
    auto planned = co_await async::run_blocking(std::move(plan));
    if (!planned) {
      TLOG_WARN(kLogTarget, "[chat_turn_driver] stop hooks failed: {}", planned.error().message());
      // Without a plan the hooks are skipped rather than run unconfined.
      co_return out;
    }
    confinement = std::move(*planned);
  }
  // Arguments of the awaited call are named first: g++ 12 may destroy a converted temporary there twice.
  std::string tool_name = kStopToolName;
  json input = stop_hook_input(cancelled, answer_text);
  auto result =
      co_await hooks::run_hook_commands(std::move(selected), std::move(tool_name), std::move(workspace),
                                        std::move(input), std::move(confinement));
  if (!result) {
    TLOG_WARN(kLogTarget, "[chat_turn_driver] stop hooks failed: {}", result.error().message());
    co_return out;
  }
  // Stored before the block check, so the caller finds both values after a Block too.
  state->prevent_continuation = result->prevent_continuation;
  state->stop_reason = result->stop_reason;
  // Blocking messages win: a result with both a message and prevent_continuation gives Block, not
  // Finish.
  if (!result->blocking_errors.empty()) {
    for (auto& message : result->blocking_errors) out.messages.push_back(meta_reminder(std::move(message)));
    state->blocked = true;
    out.kind = StopHookDecision::Kind::Block;
    co_return out;
  }
  // Finish leaves `blocked` false; only a Block keeps the hooks from running again with this
  // state.
  if (result->prevent_continuation) out.kind = StopHookDecision::Kind::Finish;
  co_return out;
}

}  // namespace tarvo::runtime::chat
