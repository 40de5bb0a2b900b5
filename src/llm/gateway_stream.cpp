// stream_message: the streamed model call of a chat step, tied to the conversation's run so that stopping
// the run stops the call, with one renewal of a refused session key.
#include "common/async/task.h"
#include "common/json.h"
#include "common/not_signed_in.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "net/http_status.h"

namespace tarvo::llm {

namespace {

using detail::kGatewayLogTarget;

void log_request(const ModelRequest& request, const std::optional<std::string>& system_prompt) {
  TLOG_INFO(kGatewayLogTarget, "[LLM-REQ] messages={} tools={} system_prompt_chars={} max_tokens={} temp={}",
            request.messages.size(), request.tools.size(), system_prompt ? system_prompt->size() : 0,
            request.max_tokens, format_f32(request.temperature));
  if (!logging::level_enabled(logging::Level::debug)) return;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const ChatMessage& m = request.messages[i];
    // The system prompt is never copied into the log.
    const std::string preview = m.role == "system" ? fmt::format("[system prompt redacted; chars={}]",
                                                                 unicode::scalar_count(m.content))
                                                   : unicode::first_scalars(m.content, 120);
    TLOG_DEBUG(kGatewayLogTarget, "[LLM-REQ] msg[{}] role={} tc_id={} tool_calls={} content='{}'\xE2\x80\xA6",
               i, m.role, m.tool_call_id ? *m.tool_call_id : std::string("-"),
               m.tool_calls ? m.tool_calls->size() : 0, preview);
  }
}

constexpr std::string_view kLoginEndedText = "登录已过期，请重新登录";

// Any 401 of the gateway is its refusal of the session key, whatever words its body uses.
bool is_key_refusal(const SessionKeySource& keys, const Error& error) {
  return keys.is_session_key_refusal(error) || net::status_from_error_text(error.message()) == 401;
}

}  // namespace

async::Task<ProviderResult<LlmStream>> stream_message(
    History messages, std::optional<std::vector<ToolDefinition>> tools,
    std::optional<std::vector<SystemBlock>> system_blocks,
    std::optional<AnthropicMultimodalTurn> multimodal_turn, LlmGateway gateway,
    storage::AppSettings settings, std::optional<std::string> system_prompt,
    std::optional<std::string> leading_user_text, std::optional<std::string> conversation_id,
    std::optional<std::string> trace_id, std::optional<std::string> run_id,
    std::uint32_t max_tokens, ProviderRetryObserver on_retry) {
  const std::string task_id = Uuid::new_v4().to_string();
  const std::string registry_key = conversation_id.value_or(std::string());

  const TaskKind kind = co_await classify_task_for_call(messages);
  ProviderConfig config = resolve_provider_config(kind, settings);
  if (auto keyed = co_await detail::apply_session_key(gateway, config); !keyed)
    co_return tl::unexpected(ProviderError(std::move(keyed.error())));
  detail::log_route(kind, config, settings, conversation_id, run_id);

  // The history is shared, never copied: the request, its retries and each provider attempt read one vector.
  attach_multimodal_turn(messages, std::move(multimodal_turn));
  ModelRequest request = build_model_request(std::move(messages), config, true, system_prompt, leading_user_text,
                                             std::move(tools), max_tokens, settings, std::move(system_blocks),
                                             conversation_id, trace_id, run_id);
  log_request(request, system_prompt);

  // A gateway without a registry has no runs to stop: its calls watch no signal.
  Result<async::CancelSignalReceiver> receiver = LlmStream{}.cancel;
  std::optional<async::CancelSignalReceiver> watched;
  if (gateway.run_registry) {
    receiver = gateway.run_registry->link_model_call(registry_key, task_id);
    if (!receiver) co_return tl::unexpected(ProviderError(std::move(receiver.error())));
    watched = *receiver;
  }

  TLOG_INFO(kGatewayLogTarget, "dispatch_stream: provider={}, api_key_len={}, model_hint='{}'",
            config.provider, config.api_key.size(), config.model_hint);
  auto first = co_await dispatch_stream(request, config, watched, *gateway.clock, on_retry);
  if (first) co_return LlmStream{task_id, std::move(*first), std::move(*receiver)};

  if (!gateway.auth || !is_key_refusal(*gateway.auth, first.error()))
    co_return tl::unexpected(std::move(first.error()));

  TLOG_WARN(
      kGatewayLogTarget,
      "[stream_message] cloud gateway returned 401 Session key revoked \xE2\x80\x94 forcing session refresh");
  co_await gateway.auth->invalidate_session_key();
  auto renewed = co_await gateway.auth->get_session_key();
  if (!renewed) {
    TLOG_WARN(kGatewayLogTarget, "[stream_message] session refresh failed after 401: {}",
              renewed.error().message());
    // A login that has ended (expired, or signed out) is what the user must hear of, not the refused key;
    // a renewal that failed for a passing reason leaves the refusal as it was.
    std::string text = gateway.auth->failure_text(renewed.error());
    if (text.find("登录已过期") != std::string::npos || text.find(kNotSignedInText) != std::string::npos)
      co_return tl::unexpected(ProviderError(Error(std::move(text))));
    co_return tl::unexpected(std::move(first.error()));
  }
  config.api_key = std::move(*renewed);
  TLOG_INFO(kGatewayLogTarget, "[stream_message] retrying with refreshed session_key (len={})",
            config.api_key.size());

  auto second = co_await dispatch_stream(std::move(request), config, watched, *gateway.clock,
                                       std::move(on_retry));
  if (!second) {
    // A key just renewed and refused again: the cloud no longer takes this login.
    if (is_key_refusal(*gateway.auth, second.error())) {
      TLOG_WARN(kGatewayLogTarget, "[stream_message] refreshed session_key refused too: the login has ended");
      co_return tl::unexpected(ProviderError(Error(std::string(kLoginEndedText))));
    }
    co_return tl::unexpected(std::move(second.error()));
  }
  co_return LlmStream{task_id, std::move(*second), std::move(*receiver)};
}

async::Task<ProviderResult<LlmStream>> stream_message_owned(StreamMessageArguments arguments) {
  const auto gateway = arguments.gateway;
  co_return co_await stream_message(std::move(arguments.messages), std::move(arguments.tools), std::nullopt,
                                    std::move(arguments.multimodal_turn), *gateway, arguments.settings,
                                    arguments.system_prompt, arguments.leading_user_text,
                                    arguments.conversation_id, std::nullopt, std::nullopt,
                                    arguments.max_tokens);
}

}  // namespace tarvo::llm
