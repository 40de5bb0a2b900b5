#pragma once
// One model step of a turn: the driver's request becomes a model request, the reply is streamed from the
// gateway and forwarded to the interface as runtime events while it arrives, and the step ends with tool
// calls, a finished answer, a cancellation or a failure. A stream that cannot be opened, falls silent or
// reports an error is retried (ten times per step in all, with growing pauses); after that a silent stream
// gets one last request without streaming. A malformed tool call gets the model one second chance.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "llm/model_request.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/events/event_bus.h"
#include "runtime/tools/tool_context.h"
#include "server/turn_host/model_request_records.h"
#include "server/turn_host/model_settings.h"

namespace tarvo::server::turn_host {

struct ChatRuntime;

inline constexpr std::uint32_t kMaxStreamRetries = 10;
inline constexpr std::uint64_t kFallbackTimeoutSecs = 60;
inline constexpr std::uint64_t kThinkingOnlyTimeoutSecs = 600;
inline constexpr std::string_view kInvalidToolCallFailureText = "AI 服务返回了无效工具调用，请重试。";
inline constexpr std::string_view kInvalidToolCallReminder =
    "<system-reminder>"
    "上一响应包含非法工具调用，该响应未执行。请重新完成刚才的步骤；如需调用工具，只能逐字使用本请求"
    "提供的工具名，不要插入空格、修改大小写或猜测别名。</system-reminder>";

struct LlmStepRequest {
  std::vector<SystemPromptBlock> system_blocks;  // after the blocks of the system message
  std::vector<nlohmann::json> messages;          // ChatMessage objects
  std::optional<llm::AnthropicMultimodalTurn> multimodal_turn;
  std::optional<nlohmann::json> system_message;  // {"role":"system","content": text or blocks}
  std::string system_prompt;                     // used when the system message gives no text
  std::string leading_user_text;                 // sent only when not empty
  std::vector<nlohmann::json> tool_definitions;  // {name, description, parameters}
  ModelSettings model_settings;
  std::string conversation_id;
  std::string run_id;
  std::string turn_tag;
  std::uint64_t token_budget = 0;
  std::uint64_t chunk_timeout_secs = 90;  // the longest silence between two stream events
  std::uint64_t estimated_tokens = 0;
  bool force_no_tools = false;
};

struct StepUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool operator==(const StepUsage&) const = default;
};

struct LlmStepResult {
  struct ToolUse {
    StepUsage usage;
    std::string content;
    std::vector<nlohmann::json> thinking_blocks;
    std::vector<runtime::tools::RuntimeToolCall> tool_calls;  // never empty
  };
  struct ContentComplete {
    StepUsage usage;
    std::string stop_reason;  // the wire name, or "thinking_timeout"
    std::string content;
    std::vector<nlohmann::json> thinking_blocks;
  };
  struct Cancelled {
    std::string partial_content;  // of the current attempt only
  };
  struct Failed {
    llm::AgentRunError error;
  };

  std::variant<ToolUse, ContentComplete, Cancelled, Failed> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// Always gives a result; never throws for a failed model call.
async::Task<LlmStepResult> run_llm_step(std::shared_ptr<ChatRuntime> host, LlmStepRequest request,
                                        runtime::events::EventBus bus, runtime::cancellation::CancellationHandle cancel);

// "end_turn", "tool_use", "max_tokens", "stop_sequence", "aborted".
std::string_view stop_reason_wire_name(llm::StopReason reason);

// The tool name as logs and diagnostics show it: quotes, backslash and control characters escaped,
// other characters that do not print as \u{hex}, at most 128 characters.
std::string escape_tool_name(std::string_view name);

// Removes the reasoning markers some models leak into their answer text, one marker after the other.
void remove_reasoning_markers(std::string& text);

// The text path of a step: one answer piece cleaned, appended and published as TextDelta. Shared with the
// step so that its per-piece cost can be measured alone.
struct TextDeltaForwarder {
  runtime::events::EventBus bus;
  std::string conversation_id;
  std::string run_id;
  std::string content;
};
// False when nothing remained of the piece (nothing is published then).
async::Task<bool> forward_text_delta(TextDeltaForwarder& forwarder, std::string piece);

}  // namespace tarvo::server::turn_host
