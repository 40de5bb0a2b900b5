#include "server/turn_host/llm_step.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/notify.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "llm/provider_dispatch.h"
#include "logging/log_span.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "logging/telemetry.h"
#include "runtime/chat/post_process.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/gateway_structured_error.h"
#include "server/turn_host/log_target.h"
#include "server/turn_host/model_error.h"
#include "server/turn_host/tool_call_filter.h"
#include "storage/tarvo_home.h"

namespace tarvo::server::turn_host {

namespace {

using namespace std::chrono_literals;
using runtime::events::StreamResetReason;
namespace event = runtime::events::event;
constexpr auto kTarget = kChatRuntimeLogTarget;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// What the step keeps from its preparation to its end.
struct StepState {
  std::shared_ptr<ChatRuntime> host;
  runtime::events::EventBus bus;
  runtime::cancellation::CancellationHandle cancel;
  async::Clock* clock = nullptr;
  std::string conv;
  std::string run;
  llm::History messages;  // shared with every attempt of the step, never copied per call
  std::optional<std::string> system_text;
  std::vector<SystemPromptBlock> blocks;
  std::vector<llm::ToolDefinition> tools;
  std::optional<llm::AnthropicMultimodalTurn> multimodal;
  storage::AppSettings provider;
  std::optional<std::string> leading;
  std::string turn_tag;
  std::uint32_t token_budget = 0;
  std::uint64_t chunk_timeout_secs = 90;
  std::uint32_t retries = 0;
  // Every retry the page was told of: the step's own restarts and the gateway's retries of a refused request.
  std::uint32_t told = 0;
  bool invalid_tool_call_seen = false;
};

struct InvalidToolCallRecord {
  std::string name;
  std::string error;
};

// Everything of one attempt; thrown away when the next one starts.
struct Attempt {
  std::string content;
  std::vector<llm::ToolCall> tool_calls;
  std::vector<nlohmann::json> thinking_blocks;
  llm::StopReason stop_reason = llm::StopReason::EndTurn;
  StepUsage usage;
  std::optional<InvalidToolCallRecord> invalid;
  bool retry = false;
  std::optional<async::Clock::MonoTime> reasoning_only_start;
};

// How an attempt, a recovery or the fallback ends: the step's result, or another attempt.
struct Next {
  std::optional<LlmStepResult> result;
  static Next again() { return {}; }
  static Next done(LlmStepResult r) { return {std::move(r)}; }
};

bool is_cancelled(const StepState& s) { return cancellation_reason(s.cancel).has_value(); }

async::Task<void> publish(StepState& s, runtime::events::RuntimeEvent ev) {
  runtime::events::RuntimeEventEnvelope envelope =
      runtime::events::build_runtime_event_envelope(s.conv, s.run, std::move(ev));
  Status st = co_await runtime::events::emit_runtime_event(s.bus, std::move(envelope));
  (void)st;  // a subscriber's failure does not change the step
}

struct Diagnostic {
  std::string event;
  nlohmann::json payload = nlohmann::json::object();
  std::optional<bool> ok;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
};

async::Task<void> diagnose(StepState& s, Diagnostic d) {
  auto entry = logging::telemetry::diagnostic_entry_new(d.event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), s.conv);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), s.run);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(d.payload));
  if (d.ok) entry.ok = d.ok;
  if (d.error) entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), std::move(*d.error));
  entry.duration_ms = d.duration_ms;
  auto write = [home = storage::registered_data_home_dir(), entry = std::move(entry)]() mutable {
    logging::telemetry::record_diagnostic(home, std::move(entry));
  };
  auto st = co_await async::run_blocking(std::move(write));
  (void)st;  // a lost diagnostic does not disturb the step
}

// One more attempt after a retryable failure (`what`): counted, logged, noted as "streaming.retry.attempt"
// with its cause (and the `extra` keys), and shown to the UI as a stream reset for `reason`.
async::Task<void> count_retry(StepState& s, std::string what, std::string cause, StreamResetReason reason,
                              nlohmann::json extra) {
  ++s.retries;
  TLOG_WARN(kTarget, "[run_llm_step] {} retryable (attempt {}/{}) conv={}", what, s.retries,
            kMaxStreamRetries, s.conv);
  {
    nlohmann::json payload{{"attempt", s.retries}, {"max", kMaxStreamRetries}, {"cause", cause}};
    payload.update(extra);
    Diagnostic d_ =
        Diagnostic{"streaming.retry.attempt", std::move(payload), true, std::nullopt, std::nullopt};
    co_await diagnose(s, std::move(d_));
  }
  {
    runtime::events::RuntimeEvent ev_ = event::StreamRetryReset{reason, ++s.told};
    co_await publish(s, std::move(ev_));
  }
}

// A gateway request refused and sent again within one attempt (the gateway's own back-off): not a restart
// of the step, but the page counts it as a retry all the same.
async::Task<void> tell_gateway_retry(StepState& s, llm::ProviderRetry retry) {
  TLOG_INFO(kTarget, "[run_llm_step] gateway retry {} after {}ms conv={}", retry.attempt, retry.delay.count(),
            s.conv);
  runtime::events::RuntimeEvent ev_ = event::StreamRetryReset{stream_reset_reason_for(retry.error), ++s.told};
  co_await publish(s, std::move(ev_));
}

std::chrono::seconds pause_for(std::uint32_t retry) {
  return std::chrono::seconds(
      std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(retry, 6), 60));
}

std::uint64_t millis_since(const StepState& s, async::Clock::MonoTime start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// ---- preparation ----

std::string member_names(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  std::vector<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::vector<llm::ChatMessage> convert_messages(const std::vector<nlohmann::json>& values,
                                               const std::string& conv) {
  std::vector<llm::ChatMessage> out;
  std::size_t dropped = 0;
  for (const auto& value : values) {
    auto message = chat_message_from_value(value);
    if (message) {
      out.push_back(std::move(*message));
      continue;
    }
    ++dropped;
    std::string role = "-";
    std::size_t content_chars = 0;
    if (value.is_object()) {
      if (auto r = value.find("role"); r != value.end() && r->is_string()) role = r->get<std::string>();
      if (auto c = value.find("content"); c != value.end() && c->is_string())
        content_chars = unicode::scalar_count(c->get_ref<const std::string&>());
    }
    TLOG_WARN(kTarget,
              "[run_llm_step] Failed to deserialize message for conv={}: {} \u2014 role={} content_chars={} "
              "fields=[{}]",
              conv, message.error().message(), role, content_chars, member_names(value));
  }
  if (dropped > 0)
    TLOG_ERROR(
        kTarget,
        "[run_llm_step] conv={} DROPPED {} messages during deserialization \u2014 context may be incomplete",
        conv, dropped);
  return out;
}

std::optional<std::string> collect_block_texts(const nlohmann::json& content) {
  std::string joined;
  bool any = false;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    const auto& text = t->get_ref<const std::string&>();
    if (unicode::trim(text).empty()) continue;
    if (any) joined += "\n\n";
    joined += text;
    any = true;
  }
  if (unicode::trim(joined).empty()) return std::nullopt;
  return joined;
}

std::optional<std::string> system_text_of(const LlmStepRequest& request) {
  const auto& sm = request.system_message;
  if (sm && sm->is_object()) {
    auto role = sm->find("role");
    if (role != sm->end() && role->is_string() && role->get_ref<const std::string&>() == "system") {
      auto content = sm->find("content");
      if (content != sm->end()) {
        if (content->is_string() && !unicode::trim(content->get_ref<const std::string&>()).empty())
          return content->get<std::string>();
        if (content->is_array())
          if (auto joined = collect_block_texts(*content)) return joined;
      }
    }
  }
  if (!unicode::trim(request.system_prompt).empty()) return request.system_prompt;
  return std::nullopt;
}

std::vector<SystemPromptBlock> system_blocks_of(const LlmStepRequest& request) {
  std::vector<SystemPromptBlock> out;
  const auto& sm = request.system_message;
  if (sm && sm->is_object()) {
    auto content = sm->find("content");
    if (content != sm->end() && content->is_array())
      for (const auto& item : *content)
        if (auto block = system_prompt_block_from_value(item)) out.push_back(std::move(*block));
  }
  for (const auto& b : request.system_blocks) out.push_back(b);
  return out;
}

std::vector<llm::ToolDefinition> tools_of(const LlmStepRequest& request) {
  std::vector<llm::ToolDefinition> out;
  if (request.force_no_tools) {
    TLOG_DEBUG(kTarget, "[run_llm_step] force_no_tools=true \u2014 sending empty tool_defs (conv={})",
               request.conversation_id);
    return out;
  }
  for (const auto& value : request.tool_definitions)
    if (auto def = tool_definition_from_value(value)) out.push_back(std::move(*def));
  return out;
}

// Takes the request over: the step works from what this builds, and the request's own copies of the
// history, the system prompt and the tool definitions would otherwise stay held for the whole stream.
StepState prepare(std::shared_ptr<ChatRuntime> host, LlmStepRequest request, runtime::events::EventBus bus,
                  runtime::cancellation::CancellationHandle cancel) {
  StepState s;
  s.clock = host->clock ? host->clock : &async::system_clock();
  s.host = std::move(host);
  s.bus = std::move(bus);
  s.cancel = std::move(cancel);
  s.conv = request.conversation_id;
  s.run = request.run_id;
  s.provider = provider_config_from_model_settings(request.model_settings);
  s.provider.cloud_gateway_mode = storage::CloudGatewayMode::V2;
  s.messages = convert_messages(request.messages, s.conv);
  s.system_text = system_text_of(request);
  s.blocks = system_blocks_of(request);
  s.tools = tools_of(request);
  s.multimodal = std::move(request.multimodal_turn);
  if (!request.leading_user_text.empty()) s.leading = request.leading_user_text;
  s.turn_tag = request.turn_tag;
  s.token_budget = static_cast<std::uint32_t>(request.token_budget);
  s.chunk_timeout_secs = request.chunk_timeout_secs;
  return s;
}

// ---- failures ----

async::Task<LlmStepResult> classified_failure(StepState& s, std::string text) {
  llm::AgentRunError error = classify_model_error(text);
  const auto kind = error.kind;
  if (kind == llm::AgentRunError::Kind::Llm || kind == llm::AgentRunError::Kind::LlmWithDetail ||
      kind == llm::AgentRunError::Kind::LoginExpired) {
    event::StreamError ev;
    ev.error = kind == llm::AgentRunError::Kind::LoginExpired ? std::string(kLoginExpiredText) : error.message;
    // Masked before it is cut: a credential cut in half is no longer found by its value.
    ev.raw_error = truncate_with_ellipsis(runtime::chat::mask_error_text(text), 200);
    if (auto structured = parse_gateway_structured_error(text)) {
      ev.code = structured->code;
      ev.handling = structured->handling;
      ev.request_phase = structured->request_phase;
      ev.alternatives = structured->alternatives;
      ev.current_route = structured->current_route;
      ev.retryable = structured->retryable;
    }
    {
      runtime::events::RuntimeEvent ev_ = std::move(ev);
      co_await publish(s, std::move(ev_));
    }
  }
  co_return LlmStepResult{LlmStepResult::Failed{std::move(error)}};
}

async::Task<Next> recover_invalid_tool_call(StepState& s, std::string source, std::string name,
                                            std::string error) {
  const std::string escaped = escape_tool_name(name);
  const int attempt = s.invalid_tool_call_seen ? 2 : 1;
  const char* action = attempt == 2 ? "failed" : "retry";
  Diagnostic d{
      "llm.tool_call.invalid",
      nlohmann::json{{"source", source}, {"name", escaped}, {"attempt", attempt}, {"action", action}}, false,
      error, std::nullopt};
  if (attempt == 2) {
    TLOG_ERROR(kTarget, "[invalid-tool-call] source={} name={} attempt={} action=failed error={}", source,
               escaped, attempt, error);
    co_await diagnose(s, std::move(d));
    co_return Next::done(
        LlmStepResult{LlmStepResult::Failed{llm_error(std::string(kInvalidToolCallFailureText))}});
  }
  s.invalid_tool_call_seen = true;
  TLOG_WARN(kTarget, "[invalid-tool-call] source={} name={} attempt={} action=retry error={}", source,
            escaped, attempt, error);
  co_await diagnose(s, std::move(d));
  {
    runtime::events::RuntimeEvent ev_ = event::StreamRetryReset{StreamResetReason::InvalidToolCall, ++s.told};
    co_await publish(s, std::move(ev_));
  }
  s.messages.push_back(llm::ChatMessage::make("user", std::string(kInvalidToolCallReminder)));
  co_return Next::again();
}

// ---- the non-streaming fallback ----

async::Task<Next> non_stream_fallback(StepState& s) {
  TLOG_WARN(kTarget,
            "[run_llm_step] chunk timeout retries exhausted, attempting non-streaming fallback conv={}",
            s.conv);
  const auto start = s.clock->now();
  {
    Diagnostic d_ = Diagnostic{
        "streaming.fallback.started",
        nlohmann::json{{"cause", "chunk_timeout_exhausted"}, {"timeout_ms", kFallbackTimeoutSecs * 1000}},
        true, std::nullopt, std::nullopt};
    co_await diagnose(s, std::move(d_));
  }
  const auto deadline = start + std::chrono::seconds(kFallbackTimeoutSecs);
  auto call =
      llm::send_non_stream_fallback(s.messages, s.blocks, s.tools, s.multimodal, *s.host->gateway, s.provider,
                                    s.system_text, s.leading, s.conv, s.turn_tag, s.run, s.token_budget);
  auto reply =
      co_await async::with_timeout(std::move(call), std::chrono::seconds(kFallbackTimeoutSecs), *s.clock);
  // An abandoned request may end with an error of its own; past the limit it counts as the time-out.
  const bool timed_out = !reply || s.clock->now() >= deadline;

  if (!timed_out && *reply) {
    llm::CompleteReply& answer = **reply;
    for (const auto& call : answer.tool_calls) {
      auto checked = validate_tool_call(call);
      if (!checked) {
        std::string source = "main_fallback";
        std::string name = call.name;
        std::string error = checked.error();
        co_return co_await recover_invalid_tool_call(s, std::move(source), std::move(name), std::move(error));
      }
    }
    TLOG_INFO(kTarget, "[run_llm_step] fallback success conv={} content_len={} tool_calls={}", s.conv,
              answer.text.size(), answer.tool_calls.size());
    {
      Diagnostic d_ = Diagnostic{
          "streaming.fallback.success",
          nlohmann::json{{"content_len", answer.text.size()}, {"tool_calls", answer.tool_calls.size()}}, true,
          std::nullopt, millis_since(s, start)};
      co_await diagnose(s, std::move(d_));
    }
    StepUsage usage{answer.input_tokens, answer.output_tokens, answer.cache_write_tokens.value_or(0),
                    answer.cache_read_tokens.value_or(0)};
    if (!answer.tool_calls.empty()) {
      auto calls = convert_response_tool_calls(answer.tool_calls);
      if (!calls.empty())
        co_return Next::done(LlmStepResult{LlmStepResult::ToolUse{
            usage, std::move(answer.text), std::move(answer.thinking_blocks), std::move(calls)}});
    }
    co_return Next::done(LlmStepResult{
        LlmStepResult::ContentComplete{usage, std::string(stop_reason_wire_name(answer.stop_reason)),
                                       std::move(answer.text), std::move(answer.thinking_blocks)}});
  }

  if (!timed_out) {
    const std::string text = reply->error().message();
    TLOG_ERROR(kTarget, "[run_llm_step] fallback failed conv={}: {}", s.conv, text);
    {
      Diagnostic d_ = Diagnostic{"streaming.fallback.failed", nlohmann::json{{"cause", "gateway_error"}},
                                 false, text, millis_since(s, start)};
      co_await diagnose(s, std::move(d_));
    }
  } else {
    TLOG_ERROR(kTarget, "[run_llm_step] fallback timeout ({}s) conv={}", kFallbackTimeoutSecs, s.conv);
    {
      Diagnostic d_ = Diagnostic{"streaming.fallback.failed",
                                 nlohmann::json{{"cause", "timeout"}, {"timeout_secs", kFallbackTimeoutSecs}},
                                 false, std::string("fallback timeout"), millis_since(s, start)};
      co_await diagnose(s, std::move(d_));
    }
  }
  event::StreamError ev;
  ev.error = fmt::format("响应超时（{}秒无数据）。请检查网络连接后重试。", s.chunk_timeout_secs);
  ev.raw_error = "chunk_timeout";
  {
    runtime::events::RuntimeEvent ev_ = std::move(ev);
    co_await publish(s, std::move(ev_));
  }
  co_return Next::done(LlmStepResult{LlmStepResult::Failed{max_retries_exceeded_error()}});
}

// ---- one attempt ----

// What the stream loop reports besides a finished result.
enum class LoopEnd { AttemptOver, Fallback };

struct LoopOutcome {
  LoopEnd end = LoopEnd::AttemptOver;
  std::optional<LlmStepResult> result;
};

// What wakes the stream loop, in the order it came: the pump's next item (none: the stream ended), a change
// of the run's cancellation watch (false: the watch closed), or silence past the idle limit (with the wait
// it ended, so that one that came just after an item is told from a live one).
struct StreamWake {
  struct Item {
    std::optional<llm::StreamEvent> event;
  };
  struct Watch {
    bool changed = false;
  };
  struct Silence {
    std::uint64_t wait = 0;
  };
  std::variant<Item, Watch, Silence> value;
};

// Pulls one stream event each time it is asked, so that the stream is read only after the previous event
// was handled and a wait that ends otherwise never cuts a read short.
struct StreamPump {
  async::Sender<bool> demand;
  async::TaskHandle task;
  bool asked = false;
};

// Stops the stream's helpers (the pump, and with it the transfer) however the loop is left.
struct AbortOnExit {
  std::vector<async::TaskHandle> tasks;
  ~AbortOnExit() {
    for (const auto& t : tasks) t.abort();
  }
};

async::Task<std::unique_ptr<StreamPump>> start_pump(llm::ProviderStreamBox stream,
                                                    async::Sender<StreamWake> out) {
  auto demand = async::make_channel<bool>(1);
  auto pump = std::make_unique<StreamPump>(StreamPump{std::move(demand.first), {}, false});
  auto body = [stream = std::shared_ptr<llm::ProviderStream>(std::move(stream)),
               asks = std::move(demand.second), out = std::move(out)]() mutable -> async::Task<void> {
    while (co_await asks.receive()) {
      auto item = co_await stream->next();
      const bool end = !item;
      StreamWake woke{
          StreamWake::Item{std::move(item)}};  // named: g++ 12 may destroy a co_await temporary twice
      Status sent = co_await out.send(std::move(woke));
      if (!sent || end) co_return;
    }
  };
  auto executor = co_await boost::asio::this_coro::executor;
  pump->task = async::spawn(std::move(executor), std::move(body));
  co_return pump;
}

// The idle limit of the loop's waits, kept by one sleeper for the whole stream rather than a timer started
// and aborted (an exception unwound) for every delta: a wait arms it with its deadline and what ends the
// wait disarms it; a sleeper that wakes before the current deadline sleeps on to it, and one that finds the
// loop busy waits for the next arming off the clock, so the stream holds no timer while an item is handled.
struct IdleLimit {
  std::mutex mutex;
  async::Clock::MonoTime deadline{};
  std::uint64_t armed = 0;  // the wait under way; 0 while the loop handles what woke it
  bool on_clock = false;    // the sleeper sleeps towards a deadline (else it waits for `rearmed`)
  async::Notify rearmed;

  void arm(std::uint64_t wait, async::Clock::MonoTime until) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      armed = wait;
      deadline = until;
      wake = !on_clock;
    }
    if (wake) rearmed.notify_one();
  }
  void disarm() {
    std::lock_guard lock(mutex);
    armed = 0;
  }
};

async::Task<void> keep_idle_limit(std::shared_ptr<IdleLimit> idle, async::Clock* clock,
                                  async::Sender<StreamWake> out) {
  for (;;) {
    std::optional<async::Clock::MonoTime> until;
    {
      std::lock_guard lock(idle->mutex);
      if (idle->armed != 0) until = idle->deadline;
      idle->on_clock = until.has_value();
    }
    if (!until) {
      co_await idle->rearmed.notified();
      continue;
    }
    co_await clock->sleep_until(*until);
    std::uint64_t silent = 0;
    {
      std::lock_guard lock(idle->mutex);
      if (idle->armed != 0 && clock->now() >= idle->deadline) silent = std::exchange(idle->armed, 0);
    }
    if (silent != 0 && !out.try_send(StreamWake{StreamWake::Silence{silent}})) co_return;
  }
}

// Every change of the run's cancellation watch, until it closes.
async::Task<void> watch_cancel(async::CancelSignalReceiver watch, async::Sender<StreamWake> out) {
  for (;;) {
    const bool changed = co_await watch.changed();
    if (!out.try_send(StreamWake{StreamWake::Watch{changed}}) || !changed) co_return;
  }
}

// Chunk timeout: a retry, or the fallback once the retries are used up.
async::Task<LoopOutcome> on_chunk_timeout(StepState& s, Attempt& a) {
  TLOG_ERROR(kTarget, "[run_llm_step] Chunk timeout ({}s) conv={}", s.chunk_timeout_secs, s.conv);
  if (s.retries >= kMaxStreamRetries) {
    {
      Diagnostic d_ = Diagnostic{"streaming.retry.exhausted",
                                 nlohmann::json{{"cause", "chunk_timeout"},
                                                {"retries_consumed", kMaxStreamRetries},
                                                {"chunk_timeout_secs", s.chunk_timeout_secs}},
                                 false, std::nullopt, std::nullopt};
      co_await diagnose(s, std::move(d_));
    }
    {
      runtime::events::RuntimeEvent ev_ = event::StreamRetryReset{StreamResetReason::FallbackToNonStream, ++s.told};
      co_await publish(s, std::move(ev_));
    }
    co_return LoopOutcome{LoopEnd::Fallback, std::nullopt};
  }
  nlohmann::json timeout_keys = nlohmann::json::object();
  timeout_keys["chunk_timeout_secs"] = s.chunk_timeout_secs;
  co_await count_retry(s, "Chunk timeout", "chunk_timeout", StreamResetReason::NetworkFlap,
                       std::move(timeout_keys));
  a.content.clear();
  a.tool_calls.clear();
  a.thinking_blocks.clear();
  a.retry = true;
  co_return LoopOutcome{};
}

// A stream error event: a retry, or the classified failure.
async::Task<LoopOutcome> on_stream_error(StepState& s, Attempt& a, std::string text) {
  TLOG_ERROR(kTarget, "[run_llm_step] Stream error: {}", text);
  if (s.retries < kMaxStreamRetries && is_retryable_model_error(text)) {
    co_await count_retry(s, "Stream error", "stream_event_error", stream_reset_reason_for(text),
                         nlohmann::json::object());
    a.content.clear();
    a.tool_calls.clear();
    a.thinking_blocks.clear();
    a.retry = true;
    co_return LoopOutcome{};
  }
  LlmStepResult failed = co_await classified_failure(s, std::move(text));
  co_return LoopOutcome{LoopEnd::AttemptOver, std::move(failed)};
}

event::StreamNotice notice_of(const nlohmann::json& value) {
  event::StreamNotice n;
  n.level = "info";
  if (!value.is_object()) return n;
  auto text = [&](const char* key) -> const std::string* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (auto* l = text("level")) n.level = *l;
  if (auto* m = text("message")) n.message = *m;
  if (auto* c = text("code")) n.code = *c;
  if (auto it = value.find("from_route"); it != value.end()) n.from_route = *it;
  if (auto it = value.find("to_route"); it != value.end()) n.to_route = *it;
  return n;
}

// Handles one stream item; a set result or `over` ends the attempt.
async::Task<LoopOutcome> handle_item(StepState& s, Attempt& a, TextDeltaForwarder& text,
                                     llm::StreamEvent item, bool& over) {
  using SE = llm::StreamEvent;
  if (auto* t = std::get_if<SE::TextDelta>(&item.value)) {
    text.content = std::move(a.content);
    std::string piece = std::move(t->text);
    const bool published = co_await forward_text_delta(text, std::move(piece));
    a.content = std::move(text.content);
    if (published) a.reasoning_only_start.reset();
  } else if (auto* th = std::get_if<SE::ThinkingDelta>(&item.value)) {
    // The thinking-only window opens when its first delta arrives, not once that delta has been published:
    // the publish may wait, and whoever saw the delta must find the window open.
    const bool reasoning_only = a.content.empty() && a.tool_calls.empty();
    const bool opens = reasoning_only && !a.reasoning_only_start;
    if (!reasoning_only)
      a.reasoning_only_start.reset();
    else if (opens)
      a.reasoning_only_start = s.clock->now();
    if (!th->text.empty()) {
      runtime::events::RuntimeEvent ev_ = event::ThinkingDelta{std::move(th->text)};
      co_await publish(s, std::move(ev_));
    }
    if (reasoning_only && !opens &&
        s.clock->now() - *a.reasoning_only_start >= std::chrono::seconds(kThinkingOnlyTimeoutSecs)) {
      TLOG_WARN(kTarget, "[run_llm_step] thinking-only timeout ({}s) conv={} run={}",
                kThinkingOnlyTimeoutSecs, s.conv, s.run);
      {
        Diagnostic d_ = Diagnostic{"streaming.thinking_only_timeout",
                                   nlohmann::json{{"timeout_secs", kThinkingOnlyTimeoutSecs}}, false,
                                   std::nullopt, std::nullopt};
        co_await diagnose(s, std::move(d_));
      }
      co_return LoopOutcome{LoopEnd::AttemptOver, LlmStepResult{LlmStepResult::ContentComplete{
                                                      StepUsage{}, "thinking_timeout", std::string(),
                                                      std::move(a.thinking_blocks)}}};
    }
  } else if (auto* b = std::get_if<SE::ThinkingBlock>(&item.value)) {
    if (!b->block.is_null()) a.thinking_blocks.push_back(std::move(b->block));
  } else if (auto* c = std::get_if<SE::ToolCall>(&item.value)) {
    auto checked = validate_tool_call(c->call);
    if (!checked) {
      a.invalid = InvalidToolCallRecord{c->call.name, checked.error()};
      over = true;
    } else {
      TLOG_INFO(kTarget, "[run_llm_step] Tool call received: name='{}' id='{}'", checked->name, checked->id);
      a.reasoning_only_start.reset();
      a.tool_calls.push_back(std::move(*checked));
    }
  } else if (auto* d = std::get_if<SE::Done>(&item.value)) {
    a.stop_reason = d->stop_reason;
    a.usage = StepUsage{d->input_tokens, d->output_tokens, d->cache_write_tokens.value_or(0),
                        d->cache_read_tokens.value_or(0)};
    TLOG_INFO(kTarget,
              "[run_llm_step] Stream done: stop_reason={} in={} out={} cache_creation={} cache_read={} "
              "content_len={} tool_calls={}",
              llm::stop_reason_name(a.stop_reason), a.usage.input_tokens, a.usage.output_tokens,
              a.usage.cache_creation_input_tokens, a.usage.cache_read_input_tokens, a.content.size(),
              a.tool_calls.size());
    over = true;
  } else if (auto* n = std::get_if<SE::Notice>(&item.value)) {
    {
      runtime::events::RuntimeEvent ev_ = notice_of(n->value);
      co_await publish(s, std::move(ev_));
    }
  } else if (auto* e = std::get_if<SE::Error>(&item.value)) {
    over = true;
    co_return co_await on_stream_error(s, a, std::move(e->text));
  }
  co_return LoopOutcome{};
}

async::Task<LoopOutcome> consume_stream(StepState& s, Attempt& a, llm::LlmStream& stream) {
  // One channel of everything that may wake the loop, fed by the pump and two watchers that last as long as
  // the stream: each wait is one receive, never a race of branches of which the losers are unwound.
  auto channel = async::make_unbounded_channel<StreamWake>();
  std::optional<async::Sender<StreamWake>> wake(std::move(channel.first));
  async::Receiver<StreamWake>& wakes = channel.second;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto pump = co_await start_pump(std::move(stream.events), *wake);
  AbortOnExit helpers{{pump->task}};
  auto idle = std::make_shared<IdleLimit>();
  auto keep_idle = [idle, clock = s.clock, out = *wake]() { return keep_idle_limit(idle, clock, out); };
  helpers.tasks.push_back(async::spawn(executor, std::move(keep_idle)));
  if (stream.cancel.sender_alive()) {  // a watch of no run is closed from the start
    auto watch = [rx = stream.cancel, out = *wake]() { return watch_cancel(rx, out); };
    helpers.tasks.push_back(async::spawn(executor, std::move(watch)));
  }
  wake.reset();  // the loop itself sends nothing: the channel closes with the last helper
  TextDeltaForwarder text{s.bus, s.conv, s.run, {}};
  const auto limit = std::chrono::seconds(s.chunk_timeout_secs);
  std::uint64_t wait = 0;
  bool silent = false;
  LoopOutcome outcome;
  for (;;) {
    if (is_cancelled(s)) {
      TLOG_INFO(kTarget, "[run_llm_step] Cancel signal detected conv={}", s.conv);
      outcome.result = LlmStepResult{LlmStepResult::Cancelled{a.content}};
      break;
    }
    if (!pump->asked) pump->asked = pump->demand.try_send(true).has_value();
    idle->arm(++wait, s.clock->now() + limit);
    std::optional<StreamWake> woke;
    for (;;) {
      woke = co_await wakes.receive();
      const auto* late = woke ? std::get_if<StreamWake::Silence>(&woke->value) : nullptr;
      if (!late || late->wait == wait) break;  // a silence of an earlier wait is no silence of this one
    }
    idle->disarm();
    if (!woke) break;  // every helper is gone: nothing more can come
    if (auto* w = std::get_if<StreamWake::Watch>(&woke->value)) {
      // A closed watch is no cancellation; its watcher has ended and is not waited on again.
      if (w->changed && (stream.cancel.current() || is_cancelled(s))) {
        TLOG_INFO(kTarget, "[run_llm_step] cancel_rx fired conv={}", s.conv);
        outcome.result = LlmStepResult{LlmStepResult::Cancelled{a.content}};
        break;
      }
      continue;
    }
    if (std::holds_alternative<StreamWake::Silence>(woke->value)) {
      silent = true;
      break;
    }
    auto& item = std::get<StreamWake::Item>(woke->value).event;
    pump->asked = false;
    if (!item) {
      TLOG_DEBUG(kTarget, "[run_llm_step] Stream ended (None) conv={}", s.conv);
      break;
    }
    bool over = false;
    outcome = co_await handle_item(s, a, text, std::move(*item), over);
    if (outcome.result || over) break;
  }
  // The helpers end before what follows: the clock holds no timer of this stream once it is over.
  for (const auto& t : helpers.tasks) t.abort();
  for (const auto& t : helpers.tasks) (void)co_await t.join();
  if (silent) outcome = co_await on_chunk_timeout(s, a);
  co_return outcome;
}

// The stream read on the thread that writes the event sockets (the runtime's lane), from its chunks to the
// published events and their frames. On the I/O pool each resumption of the loop (a chunk, the pump's
// channel, the idle limit and the watch) may wake another pool thread and go on there, and under load
// each such hand-over waits for a CPU; a thread of its own still handed every delta to the lane, one more
// wake that under load waited behind another program on a busy CPU. On the lane every continuation stays
// where it is, and the socket's frame is written by the same thread right after the event is published;
// the gateway's answer is driven on the lane as well (llm/provider_dispatch.cpp), so a delta's bytes are
// read, parsed, published and written by one thread woken once. Off an I/O thread (and under the stall
// detector, whose runtimes give a strand of the pool) it reads where it is.
async::Task<LoopOutcome> consume_on_stream_thread(StepState& s, Attempt& a, llm::LlmStream& stream) {
  if (!async::Runtime::on_io_thread()) co_return co_await consume_stream(s, a, stream);
  const async::Executor ex =
      logging::with_span(logging::current_span(), async::Runtime::current().stream_executor());
  LoopOutcome outcome;
  std::exception_ptr failure;
  auto body = [&s, &a, &stream, &outcome, &failure]() -> async::Task<void> {
    try {
      outcome = co_await consume_stream(s, a, stream);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  async::TaskHandle task = async::spawn(ex, std::move(body));
  bool aborted = false;
  try {
    (void)co_await task.join();
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (aborted) {
    // The loop uses this frame's state: it ends before the abort goes on.
    task.abort();
    co_await boost::asio::this_coro::reset_cancellation_state();
    (void)co_await task.join();
    async::throw_aborted();
  }
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// The end of an attempt that produced no result of its own, in the order that decides it.
async::Task<Next> finish_attempt(StepState& s, Attempt a) {
  if (a.invalid) {
    std::string source = "main_stream";
    co_return co_await recover_invalid_tool_call(s, std::move(source), std::move(a.invalid->name),
                                                 std::move(a.invalid->error));
  }
  if (a.retry) {
    const auto pause = pause_for(s.retries);
    TLOG_INFO(kTarget, "[run_llm_step] Retrying after {}s (retry {}/{}) conv={}", pause.count(), s.retries,
              kMaxStreamRetries, s.conv);
    co_await s.clock->sleep_for(pause);
    co_return Next::again();
  }
  if (!a.tool_calls.empty()) {
    if (a.stop_reason != llm::StopReason::ToolUse)
      TLOG_DEBUG(kTarget, "[run_llm_step] normalized stop_reason={} raw_stop_reason={} tool_calls={} conv={}",
                 "ToolUse", llm::stop_reason_name(a.stop_reason), a.tool_calls.size(), s.conv);
    auto calls = convert_stream_tool_calls(a.tool_calls);
    if (calls.empty())
      co_return Next::done(
          LlmStepResult{LlmStepResult::Failed{llm_error(std::string(kInvalidToolCallFailureText))}});
    co_return Next::done(LlmStepResult{LlmStepResult::ToolUse{
        a.usage, std::move(a.content), std::move(a.thinking_blocks), std::move(calls)}});
  }
  if (a.stop_reason == llm::StopReason::ToolUse && a.content.empty())
    TLOG_WARN(
        kTarget,
        "[run_llm_step] Ghost call: stop_reason=ToolUse but 0 tool calls and empty content. Treating as "
        "ContentComplete. conv={}",
        s.conv);
  if (a.stop_reason == llm::StopReason::ToolUse || a.stop_reason == llm::StopReason::StopSequence ||
      a.stop_reason == llm::StopReason::Aborted)
    TLOG_WARN(kTarget, "[run_llm_step] Unexpected stop_reason={} with no tool calls conv={}",
              llm::stop_reason_name(a.stop_reason), s.conv);
  co_return Next::done(
      LlmStepResult{LlmStepResult::ContentComplete{a.usage, std::string(stop_reason_wire_name(a.stop_reason)),
                                                   std::move(a.content), std::move(a.thinking_blocks)}});
}

async::Task<Next> run_attempt(StepState& s) {
  std::optional<std::vector<SystemPromptBlock>> blocks;
  if (!s.blocks.empty()) blocks = s.blocks;
  // The step outlives the call, so the observer may hold it by reference.
  llm::ProviderRetryObserver on_retry = [&s](llm::ProviderRetry retry) {
    return tell_gateway_retry(s, std::move(retry));
  };
  auto call =
      llm::stream_message(s.messages, s.tools, std::move(blocks), s.multimodal, *s.host->gateway, s.provider,
                          s.system_text, s.leading, s.conv, s.turn_tag, s.run, s.token_budget,
                          std::move(on_retry));
  auto opened = co_await std::move(call);
  if (!opened) {
    const std::string text = opened.error().message();
    if (is_cancelled(s) || text.find(llm::kCancelledBeforeProviderStream) != std::string::npos) {
      TLOG_INFO(kTarget, "[run_llm_step] stream setup cancelled before provider stream conv={} run={}",
                s.conv, s.run);
      co_return Next::done(LlmStepResult{LlmStepResult::Cancelled{}});
    }
    TLOG_ERROR(kTarget, "[run_llm_step] gateway.stream_message() FAILED conv={} run={}: {}", s.conv, s.run,
               llm::format_error_chain(opened.error()));
    if (s.retries < kMaxStreamRetries && is_retryable_model_error(text)) {
      co_await count_retry(s, "Gateway error", "gateway_error", stream_reset_reason_for(text),
                           nlohmann::json::object());
      co_await s.clock->sleep_for(pause_for(s.retries));
      co_return Next::again();
    }
    LlmStepResult failed = co_await classified_failure(s, text);
    co_return Next::done(std::move(failed));
  }
  TLOG_DEBUG(kTarget, "[run_llm_step] gateway.stream_message() OK task_id={}", opened->task_id);
  Attempt a;
  LoopOutcome outcome = co_await consume_on_stream_thread(s, a, *opened);
  if (outcome.result) co_return Next::done(std::move(*outcome.result));
  if (outcome.end == LoopEnd::Fallback) co_return co_await non_stream_fallback(s);
  co_return co_await finish_attempt(s, std::move(a));
}

}  // namespace

std::string_view stop_reason_wire_name(llm::StopReason reason) { return enum_name(reason); }

std::string escape_tool_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  auto put = [&](std::string piece) {
    for (char c : piece) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        if (chars == 128) return false;
        ++chars;
      }
      out += c;
    }
    return true;
  };
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(name.data(), i, length, c);
    std::string piece;
    switch (c) {
      case '\\':
        piece = "\\\\";
        break;
      case '"':
        piece = "\\\"";
        break;
      case '\'':
        piece = "\\'";
        break;
      case '\0':
        piece = "\\0";
        break;
      case '\t':
        piece = "\\t";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\n':
        piece = "\\n";
        break;
      default:
        if (c < 0)
          piece = "\\u{fffd}";
        else if (!is_printable_char(static_cast<char32_t>(c)))
          piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          piece.assign(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    // Escapes are ASCII; cutting inside one still counts characters of the escaped form.
    for (char ch : piece) {
      if (!put(std::string(1, ch))) return out;
    }
  }
  return out;
}

void remove_reasoning_markers(std::string& text) {
  static constexpr std::string_view kMarkers[] = {
      "<\uFF5Cend\u2581of\u2581thinking\uFF5C>",
      "<\uFF5Cbegin\u2581of\u2581thinking\uFF5C>",
      "<|end\u2581of\u2581thinking|>",
      "<|begin\u2581of\u2581thinking|>",
  };
  for (auto marker : kMarkers) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
      text.erase(at, marker.size());
  }
}

async::Task<bool> forward_text_delta(TextDeltaForwarder& forwarder, std::string piece) {
  remove_reasoning_markers(piece);
  if (piece.empty()) co_return false;
  forwarder.content += piece;
  TLOG_DEBUG(kTarget, "[stream-timing-be] delta len={} total={} run={}", piece.size(),
             forwarder.content.size(), forwarder.run_id);
  runtime::events::RuntimeEventEnvelope envelope = runtime::events::build_runtime_event_envelope(
      forwarder.conversation_id, forwarder.run_id, event::TextDelta{std::move(piece)});
  Status st = co_await runtime::events::emit_runtime_event(forwarder.bus, std::move(envelope));
  (void)st;
  co_return true;
}

async::Task<LlmStepResult> run_llm_step(std::shared_ptr<ChatRuntime> host, LlmStepRequest request,
                                        runtime::events::EventBus bus, runtime::cancellation::CancellationHandle cancel) {
  const bool force_no_tools = request.force_no_tools;
  const std::uint64_t estimated = request.estimated_tokens;
  const std::uint64_t budget = request.token_budget;
  StepState s = prepare(std::move(host), std::move(request), std::move(bus), std::move(cancel));
  for (;;) {
    TLOG_DEBUG(kTarget,
               "[run_llm_step] Calling gateway.stream_message() messages={} tools={} force_no_tools={} "
               "conv={} run={}",
               s.messages.size(), s.tools.size(), bool_text(force_no_tools), s.conv, s.run);
    TLOG_DEBUG(kTarget, "LLM step estimated_tokens={} token_budget={} conv={}", estimated, budget, s.conv);
    Next next = co_await run_attempt(s);
    if (next.result) co_return std::move(*next.result);
  }
}

}  // namespace tarvo::server::turn_host
