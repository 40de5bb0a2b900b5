#pragma once
// Per-turn rules that decide whether an answer really ends the turn or a step runs at all: answers cut at
// the output-token limit are continued a bounded number of times, a model that already produced an image
// is kept from generating again, and configured stop hooks may send the model back to work once or stop
// the turn from continuing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "runtime/hooks/runner.h"

namespace tarvo::runtime::tools {
struct CapabilityContext;
}

namespace tarvo::runtime::chat {

inline constexpr std::uint64_t kMaxOutputContinuations = 3;
inline constexpr std::string_view kContinuationPrompt =
    "Output token limit hit. Resume directly — no apology, no recap of what you were doing. Pick up "
    "mid-thought "
    "if that is where the cut happened. Break remaining work into smaller pieces.";
inline constexpr std::string_view kContinuationLimitNotice =
    "\n\n[输出 token 上限已达到，系统已停止自动续写；以上为当前已生成内容。]";

// What to do with an answer without tool calls after the bookkeeping.
struct ContinuationDecision {
  enum class Kind { NotCut, Continue, LimitReached };
  Kind kind = Kind::NotCut;
  std::vector<nlohmann::json> messages;  // Continue: the cut answer and the continuation prompt
};
// Raises `count` on a continuation; the caller resets it on a step with tool calls or a blocking stop hook.
ContinuationDecision decide_output_continuation(std::uint64_t& count,
                                                const std::optional<std::string>& stop_reason,
                                                std::string_view step_text);

// The reminder that follows a discarded repeated ImageTask step.
nlohmann::json repeated_image_reminder();
// True when the step must be discarded: an image round already succeeded and the step calls ImageTask.
bool blocks_repeated_image(std::uint64_t image_rounds, const std::vector<llm::ToolCall>& calls);

// The stop event's hooks whose matcher accepts "__stop__", in configuration order.
std::vector<hooks::HookDefinition> select_stop_hooks(const std::vector<hooks::HookDefinition>& hooks);
nlohmann::json stop_hook_input(bool cancelled, std::string_view answer_text);

struct StopHookState {
  bool blocked = false;
  bool prevent_continuation = false;
  std::optional<std::string> stop_reason;
};
struct StopHookDecision {
  enum class Kind { Proceed, Block, Finish };
  Kind kind = Kind::Proceed;
  std::vector<nlohmann::json> messages;  // Block: the blocking messages as meta user messages
};
// Runs the stop hooks once per turn at most (until one blocked). Runner errors count as no hooks.
// `capability`: the run's workspace view and mode, by which the hooks write only where the run's shell
// commands may; none: they run unconfined.
async::Task<StopHookDecision> run_stop_hooks(
    std::shared_ptr<const std::vector<hooks::HookDefinition>> hooks,
    std::optional<std::filesystem::path> workspace, bool cancelled, std::string answer_text,
    std::shared_ptr<StopHookState> state,
    std::shared_ptr<const tools::CapabilityContext> capability = nullptr);

}  // namespace tarvo::runtime::chat
