// What every gateway entry does before sending: classification, provider configuration, session key and
// the request itself.
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/logging.h"

namespace tarvo::llm {

namespace {

// Entries in these three tables must be lower case, because classify_task lowers the message
// before searching it.
constexpr std::array<std::string_view, 18> kAnalysisKeywords = {
    "薪酬分析",   "薪资分析",     "薪酬诊断",   "薪资诊断",   "公平性",
    "薪酬",       "薪资",         "回归分析",   "标准差",     "salary analysis",
    "pay equity", "compensation", "regression", "statistics", "standard deviation",
    "相关性分析", "显著性",       "偏差分析"};
constexpr std::array<std::string_view, 11> kCodeGenKeywords = {
    "代码", "脚本", "python", "计算", "code", "script", "compute", "函数", "function", "算法", "algorithm"};
constexpr std::array<std::string_view, 10> kSearchKeywords = {
    "搜索",      "查找",     "市场数据", "search",      "lookup",
    "benchmark", "行业数据", "薪酬报告", "market data", "salary survey"};

// Matches substrings, not words: "decode" contains "code" and "research" contains "search".
template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& keywords) {
  for (auto k : keywords)
    if (text.find(k) != std::string::npos) return true;
  return false;
}

// The mutex guards the pointer, not the vector. The vector is const and is replaced as a whole, so
// a reader that has taken its shared_ptr can go on using the old catalog after a new one is set.
struct BuiltinCatalogSlot {
  std::mutex mutex;
  // Starts as an empty vector, not null, so builtin_catalog's result can be dereferenced before
  // any catalog has been set.
  std::shared_ptr<const std::vector<ToolDefinition>> tools =
      std::make_shared<const std::vector<ToolDefinition>>();
};

BuiltinCatalogSlot& builtin_catalog_slot() {
  // Constructed on first use, which the language makes thread-safe and independent of the order in
  // which static objects are initialised.
  static BuiltinCatalogSlot slot;
  return slot;
}

std::shared_ptr<const std::vector<ToolDefinition>> builtin_catalog() {
  BuiltinCatalogSlot& slot = builtin_catalog_slot();
  std::lock_guard lock(slot.mutex);
  return slot.tools;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// The view points into the argument's string, so it must be used while that optional is alive;
// passing it straight to the log call meets this.
std::string_view or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? std::string_view(*text) : std::string_view("-");
}

}  // namespace

void set_builtin_tool_catalog(std::vector<ToolDefinition> catalog) {
  // The new vector is built before the lock is taken, so the lock covers only the pointer change.
  auto tools = std::make_shared<const std::vector<ToolDefinition>>(std::move(catalog));
  BuiltinCatalogSlot& slot = builtin_catalog_slot();
  std::lock_guard lock(slot.mutex);
  slot.tools = std::move(tools);
}

const char* task_kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::General:
      return "General";
    case TaskKind::Analysis:
      return "Analysis";
    case TaskKind::CodeGen:
      return "CodeGen";
    case TaskKind::Search:
      return "Search";
  }
  return "General";
}

// The returned pointer refers to a message held by the history and must not be kept beyond it or
// across a change to it. Null means no user message. The loop tests i before lowering it: three
// messages are visited as 2, 1, 0, and an empty history is not entered.
const ChatMessage* last_user_message(const History& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "user") return &messages[i];
  return nullptr;
}

TaskKind classify_task(const History& messages) {
  const ChatMessage* m = last_user_message(messages);
  if (!m) return TaskKind::General;
  const std::string lower = unicode::to_lower(m->content);
  // The order of the tests settles messages that match several tables. "计算薪酬" holds both a code
  // word and a pay word and becomes Analysis; "search for a python script" becomes CodeGen, not
  // Search.
  if (contains_any(lower, kAnalysisKeywords)) return TaskKind::Analysis;
  if (contains_any(lower, kCodeGenKeywords)) return TaskKind::CodeGen;
  if (contains_any(lower, kSearchKeywords)) return TaskKind::Search;
  return TaskKind::General;
}

// The result depends on the settings alone; the task kind does not alter it.
ProviderConfig resolve_provider_config(TaskKind, const storage::AppSettings& settings) {
  ProviderConfig config;
  config.provider = kGatewayProvider;
  // This key is what gets sent when the gateway has no auth source; otherwise apply_session_key
  // overwrites it.
  config.api_key = settings.primary_api_key;
  config.model_hint = settings.cloud_model;
  config.gateway_model = settings.cloud_model_type.empty() ? "chat" : settings.cloud_model_type;
  config.include_tools = true;
  return config;
}

ModelRequest build_model_request(History messages, const ProviderConfig& config, bool stream,
                                 const std::optional<std::string>& system_prompt,
                                 const std::optional<std::string>& leading_user_text,
                                 std::optional<std::vector<ToolDefinition>> tools, std::uint32_t max_tokens,
                                 const storage::AppSettings& settings,
                                 std::optional<std::vector<SystemBlock>> system_blocks,
                                 const std::optional<std::string>& conversation_id,
                                 const std::optional<std::string>& trace_id,
                                 const std::optional<std::string>& run_id) {
  if (system_prompt) messages.insert(0, ChatMessage::make("system", *system_prompt));
  if (leading_user_text) {
    // The leading text goes behind a system message, whether that was just inserted or was already
    // first. With a prompt and the history [user], the result is [system, leading, user]; with no
    // system message at all, the leading text takes index 0.
    const bool after_system = system_prompt || (!messages.empty() && messages.front().role == "system");
    messages.insert(after_system ? 1 : 0, ChatMessage::make("user", *leading_user_text));
  }

  ModelRequest request;
  request.messages = std::move(messages);
  // A given list wins even when empty, which means no tools; only an absent list falls back to a
  // copy of the built-in catalog.
  if (config.include_tools) request.tools = tools ? std::move(*tools) : *builtin_catalog();
  // Any text other than "enabled" or "adaptive", the empty one included, turns thinking off, and
  // the token budget counts only for "enabled".
  if (settings.thinking_type == "enabled")
    request.thinking = ThinkingMode::enabled(settings.thinking_budget_tokens);
  else if (settings.thinking_type == "adaptive")
    request.thinking = ThinkingMode::adaptive();
  else
    request.thinking = ThinkingMode::disabled();
  // Empty ids become absent, so code reading the request need not tell an empty id from a missing
  // one.
  request.conversation_id = non_empty(conversation_id);
  request.trace_id = non_empty(trace_id);
  request.run_id = non_empty(run_id);
  request.max_tokens = max_tokens;
  request.stream = stream;
  request.system_blocks = std::move(system_blocks);
  request.temperature = 0.7f;
  request.pending_multimodal_turn.reset();
  return request;
}

// Puts the turn on the last user message. Nothing changes when there is no turn, when it has no
// image blocks, or when the history has no user message.
void attach_multimodal_turn(History& messages, std::optional<AnthropicMultimodalTurn> turn) {
  if (!turn || turn->image_blocks.empty()) return;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user") {
      // Only the message that carries the images is copied; the rest of the history stays shared.
      ChatMessage with_images = messages[i];
      with_images.multimodal_turn = std::move(turn);
      messages.replace(i, std::move(with_images));
      return;
    }
  }
}

namespace detail {

// The gateway is taken by value and so stays valid across the await, but config is a reference:
// the caller must keep it alive until the task is done, as awaiting it directly does. On failure
// config keeps its former key, and the error carries the source's failure_text in place of the
// original message.
async::Task<Status> apply_session_key(LlmGateway gateway, ProviderConfig& config) {
  // No source counts as success and leaves the key from the settings.
  if (!gateway.auth) co_return Status{};
  auto key = co_await gateway.auth->get_session_key();
  if (!key) co_return fail(gateway.auth->failure_text(key.error()));
  config.api_key = std::move(*key);
  co_return Status{};
}

void log_route(TaskKind kind, const ProviderConfig& config, const storage::AppSettings& settings,
               const std::optional<std::string>& conversation_id, const std::optional<std::string>& run_id) {
  TLOG_INFO(kGatewayLogTarget,
            "[llm-route] task={} provider={} model_type={} model_hint={} tools={} cloud_gateway_mode={} "
            "gate_log_expected=true conv={} run={}",
            task_kind_name(kind), config.provider, config.gateway_model, config.model_hint,
            config.include_tools ? "true" : "false",
            storage::cloud_gateway_mode_name(settings.cloud_gateway_mode), or_dash(conversation_id),
            or_dash(run_id));
}

}  // namespace detail

}  // namespace tarvo::llm
