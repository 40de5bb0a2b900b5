#pragma once
// What the two kinds of worker (sub-agents and teammates) share: the tool names a worker may see, the
// output-token budget per model family, the check of a streamed tool call, the messages of a worker
// transcript, the cuts applied to long texts, and the progress observer. Plain functions over values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "llm/model_request.h"
#include "runtime/tools/runtime_tool_call.h"

namespace tarvo::runtime::worker {

inline constexpr std::string_view kToolNamePattern = "^[A-Za-z0-9_-]{1,64}$";

// The reminder added to the next request only, after the model produced a tool call that cannot run.
inline constexpr std::string_view kInvalidToolCallReminder =
    "<system-reminder>上一响应包含非法工具调用，该响应未执行。请重新完成刚才的步骤；如需调用工具，只能逐字使用本请求"
    "提供的工具名，不要插入空格、修改大小写或猜测别名。</system-reminder>";

// Adds the pending reminder (kInvalidToolCallReminder after a call that could not run) to a request's
// messages as a user message, and uses it up.
void add_pending_reminder(llm::History& messages, std::optional<std::string>& reminder);

inline constexpr std::string_view kInertPythonPath = "__managed_runtime_resolver_missing__";

// The names a worker may use, in the order of `available`, then the team tools that exist (team flag). The
// tool descriptors say which (WorkerAccess): Never ones are never among them; with `restricted` only the
// Base ones (and the Team ones, with `team`) survive.
std::vector<std::string> worker_tool_whitelist(const std::vector<std::string>& available,
                                               const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& denied, bool restricted,
                                               bool team);

// max_tokens of a worker's model requests: the first family substring in the lower-cased name, else 8192.
std::uint32_t max_output_tokens_for_model(std::string_view model);

// The name exactly as streamed must match kToolNamePattern; then the common argument checks apply.
tl::expected<llm::ToolCall, std::string> validate_streamed_tool_call(llm::ToolCall call);

// A call ready for a tool round, or the text of the failed check.
tl::expected<tools::RuntimeToolCall, std::string> parse_runtime_tool_call(llm::ToolCall call,
                                                                          std::optional<std::string> label);

llm::ChatMessage new_chat_message(std::string role, std::string content);
llm::ChatMessage assistant_message_with_tool_calls(std::string content, std::vector<llm::ToolCall> calls,
                                                   std::optional<std::string> thinking = std::nullopt);
llm::ChatMessage tool_result_message(std::string tool_call_id, std::string tool_name, std::string content,
                                     bool is_error);

// Over `limit` bytes: cut at the last character boundary at or before it and add the truncation note.
std::string truncate_tool_output(std::string_view text, std::uint64_t limit);
// Over `limit` bytes: cut at the last character boundary at or before it and add "...".
std::string truncate_with_ellipsis(std::string_view text, std::uint64_t limit);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::uint64_t limit);
// The first `count` characters of the escaped form of `text` (escape sequences count character by character).
std::string escaped_preview(std::string_view text, std::size_t count);

// "end_turn", "tool_use", ... as the result envelope stores them.
std::string stop_reason_stored_form(llm::StopReason reason);

// The observer a launcher may give a worker; its answers are ignored.
struct ToolStartedNotice {
  std::string caller_ref;
  std::string worker_id;
  std::string tool_name;
  std::string tool_call_id;
  std::optional<std::string> label;
  std::optional<std::string> extra;
};
struct ToolFinishedNotice {
  std::string caller_ref;
  std::string worker_id;
  std::string tool_call_id;
  bool success = false;
  std::optional<std::string> summary;
  std::optional<std::string> extra;
};
class WorkerProgressSink {
 public:
  virtual ~WorkerProgressSink() = default;
  virtual void tool_started(const ToolStartedNotice& notice) = 0;
  virtual void tool_finished(const ToolFinishedNotice& notice) = 0;
};

}  // namespace tarvo::runtime::worker
