#pragma once
// What a failed model call's text decides: whether another attempt may help, which reason the interface
// shows while the stream restarts, and the error (with the sentence the user reads) a step ends with. The
// gateway's structured error decides where it can; substring tests on the lower-cased text do the rest.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/agent_run_error.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::server::turn_host {

inline constexpr std::string_view kRateLimitedText = "AI 服务请求频率超限，请稍等片刻后重试。";
inline constexpr std::string_view kBadKeyText = "API 密钥无效或已过期，请在设置中检查 API Key 配置。";
inline constexpr std::string_view kBalanceText = "API 额度不足，请检查账户余额。";
inline constexpr std::string_view kConnectTimeoutText = "AI 服务连接超时，请检查网络连接后重试。";
inline constexpr std::string_view kNetworkText = "网络连接异常，请检查网络后重试。";
inline constexpr std::string_view kUnavailableText = "AI 服务暂时不可用，请稍后重试。";
inline constexpr std::string_view kContextTooLongText = "上下文过长，请压缩后重试。";
inline constexpr std::string_view kModelSwitchText = "当前模型暂不可用，自动切换会丢失部分能力。";
inline constexpr std::string_view kLoginExpiredText = "登录已过期，请重新登录";

llm::AgentRunError llm_error(std::string message);
llm::AgentRunError llm_error_with_detail(std::string message, std::optional<std::string> detail);
llm::AgentRunError auth_expired_error(std::optional<std::string> detail);
llm::AgentRunError max_retries_exceeded_error();

bool is_retryable_model_error(std::string_view text);
runtime::events::StreamResetReason stream_reset_reason_for(std::string_view text);
// Llm, LlmWithDetail, PromptTooLong or the expired login; never another kind.
llm::AgentRunError classify_model_error(std::string_view text);
llm::AgentRunError insufficient_balance_error(std::string_view text);

// The text unchanged up to `limit` Unicode scalar values, else its first `limit` of them and "...".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace tarvo::server::turn_host
