/*
 * Turns the text of a failed model call into a retry decision, a stream reset reason and a final
 * AgentRunError. All three first ask parse_gateway_structured_error; where its fields settle
 * nothing, they fall back on substring tests over the lower-cased text. A text can match several
 * tests and the first match wins, so the order of the tests is part of the behaviour. The
 * functions share no state and can be called in any order.
 */
#include "server/turn_host/model_error.h"
#include "common/not_signed_in.h"

#include <initializer_list>

#include "common/unicode.h"
#include "runtime/chat/post_process.h"
#include "server/turn_host/gateway_structured_error.h"

namespace tarvo::server::turn_host {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// The digits are looked for anywhere in the text. Both callers test this last, so "504 timed out"
// counts as a timeout and not as an unavailable service.
bool has_server_status(std::string_view lower) { return contains_any(lower, {"500", "502", "503", "504"}); }

// The notice of what an automatic model switch would lose, from the first alternative route.
std::optional<std::string> capability_loss_notice(const GatewayStructuredError& error) {
  // The emptiness test has to come before front(), which needs an element.
  if (!error.alternatives || error.alternatives->empty() || !error.alternatives->front().is_object())
    return std::nullopt;
  const nlohmann::json& first = error.alternatives->front();
  auto it = first.find("capability_loss");
  // Both spellings of the key are accepted; the snake-case one wins when both are present.
  if (it == first.end()) it = first.find("capabilityLoss");
  if (it == first.end() || !it->is_array()) return std::nullopt;
  auto has = [&](std::string_view name) {
    for (const auto& e : *it)
      if (e.is_string() && e.get_ref<const std::string&>() == name) return true;
    return false;
  };
  // One known loss is named, in this order of priority: ["tool_calling", "reasoning"] yields the
  // reasoning sentence alone.
  if (has("reasoning")) return "自动切换会丢失深度思考能力。";
  if (has("tool_calling")) return "自动切换会丢失工具调用能力。";
  if (has("opaque_state_replay")) return "自动切换会丢失多轮思考回放能力。";
  // Without a known name the raw names are joined, so ["a", "b"] gives "a、b" in the sentence.
  // Entries that are not strings are skipped, and a list without usable names gives no notice.
  std::string names;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    if (!names.empty()) names += "、";
    names += e.get_ref<const std::string&>();
  }
  if (names.empty()) return std::nullopt;
  return "自动切换会丢失以下能力：" + names + "。";
}

// Takes both forms of the text: the original for the Chinese phrases and for the detail parsed out
// of it, the lower-cased one for the English phrases.
llm::AgentRunError classify_by_text(std::string_view text, const std::string& lower) {
  if (contains_any(text, {"登录已过期", "请重新登录", kNotSignedInText}))
    return auth_expired_error(structured_error_detail(text));
  if (contains_any(lower, {"prompt too long", "prompt is too long", "context length",
                           "maximum context length", "too many tokens", "input is too long"}))
    return llm::AgentRunError::prompt_too_long(std::string(kContextTooLongText));
  // 413 alone is not enough, since it can concern any large body: "413 payload too large" passes
  // on to the generic message at the end.
  if (lower.find("413") != std::string::npos && contains_any(lower, {"token", "context", "prompt"}))
    return llm::AgentRunError::prompt_too_long(std::string(kContextTooLongText));
  if (contains_any(lower, {"429", "rate limit"})) return llm_error(std::string(kRateLimitedText));
  if (contains_any(lower, {"401", "unauthorized", "authentication"}))
    return llm_error(std::string(kBadKeyText));
  if (contains_any(lower, {"402", "insufficient", "quota"})) return insufficient_balance_error(text);
  // Timeouts come before the network test, because "connection timed out" matches both and should
  // get the timeout sentence.
  if (contains_any(lower, {"timeout", "timed out"})) return llm_error(std::string(kConnectTimeoutText));
  if (contains_any(lower, {"connection", "network"})) return llm_error(std::string(kNetworkText));
  if (has_server_status(lower)) return llm_error(std::string(kUnavailableText));
  // Masked before it is cut: a credential cut in half is no longer found by its value.
  return llm_error("服务异常：" + truncate_with_ellipsis(runtime::chat::mask_error_text(text), 100) + "。请重试。");
}

}  // namespace

llm::AgentRunError llm_error(std::string message) { return llm::AgentRunError::llm(std::move(message)); }

llm::AgentRunError llm_error_with_detail(std::string message, std::optional<std::string> detail) {
  return {llm::AgentRunError::Kind::LlmWithDetail, std::move(message), std::move(detail)};
}

// The message stays empty: the kind carries the meaning, and the detail may be absent.
llm::AgentRunError auth_expired_error(std::optional<std::string> detail) {
  return {llm::AgentRunError::Kind::LoginExpired, std::string(), std::move(detail)};
}

llm::AgentRunError max_retries_exceeded_error() {
  return {llm::AgentRunError::Kind::MaxRetriesExceeded, {}, std::nullopt};
}

bool is_retryable_model_error(std::string_view text) {
  if (auto structured = parse_gateway_structured_error(text)) {
    // A pending manual decision rules out a retry even if the gateway also sets retryable to true.
    if (structured->handling && *structured->handling == "manual_decision_required") return false;
    if (structured->retryable) return *structured->retryable;
  }
  const std::string lower = unicode::to_lower(text);
  // Narrower than the network test in classify_by_text: a bare "connection" does not earn a retry,
  // a reset or refused one does.
  return contains_any(lower, {"500", "502", "503", "504", "timeout", "timed out", "connection reset",
                              "connection refused", "broken pipe", "network", "429", "rate limit"});
}

runtime::events::StreamResetReason stream_reset_reason_for(std::string_view text) {
  using runtime::events::StreamResetReason;
  if (auto structured = parse_gateway_structured_error(text)) {
    if (structured->code && *structured->code == "rate_limited") return StreamResetReason::RateLimited;
    // Only a true value decides here; a false or absent one leaves the reason to the text tests.
    if (structured->retryable && *structured->retryable) return StreamResetReason::UpstreamBusy;
  }
  const std::string lower = unicode::to_lower(text);
  // Network phrases are tested before 429, the reverse of classify_by_text: "429 timed out" gives
  // NetworkFlap here but the rate limit sentence there.
  if (contains_any(lower, {"timeout", "timed out", "connection reset", "connection refused", "broken pipe"}))
    return StreamResetReason::NetworkFlap;
  if (contains_any(lower, {"429", "rate limit"})) return StreamResetReason::RateLimited;
  if (has_server_status(lower)) return StreamResetReason::UpstreamBusy;
  return StreamResetReason::NetworkFlap;
}

llm::AgentRunError classify_model_error(std::string_view text) {
  if (auto structured = parse_gateway_structured_error(text)) {
    if (structured->handling && *structured->handling == "manual_decision_required") {
      std::string message = structured->message ? *structured->message : std::string(kModelSwitchText);
      if (auto notice = capability_loss_notice(*structured)) message += " " + *notice;
      return llm_error(std::move(message));
    }
    // Without a code the gateway's own message is shown as it is; without a message either, the
    // text tests below decide.
    if (!structured->code) {
      if (structured->message) return llm_error(*structured->message);
    } else {
      const std::string& code = *structured->code;
      if (code == "auth_failed" || code == "auth_expired" || code == "login_expired" ||
          code == "token_expired")
        return auth_expired_error(structured_error_detail(text));
      if (code == "rate_limited") return llm_error(std::string(kRateLimitedText));
      if (code == "insufficient_balance") return insufficient_balance_error(text);
      // A code not handled above still shows the gateway's message, and falls through to the text
      // tests when there is none.
      if (structured->message) return llm_error(*structured->message);
    }
  }
  return classify_by_text(text, unicode::to_lower(text));
}

llm::AgentRunError insufficient_balance_error(std::string_view text) {
  return llm_error_with_detail(std::string(kBalanceText), structured_error_detail(text));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // Reached at the first byte of the character after the limit, so valid UTF-8 is never split.
    // With limit 3, "abc" comes back unchanged and "abcd" becomes "abc...", so the result can be
    // three characters longer than the limit.
    if (chars == limit) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

}  // namespace tarvo::server::turn_host
