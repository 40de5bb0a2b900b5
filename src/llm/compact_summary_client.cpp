// summarize: at most four non-streamed attempts, shrinking the input after each "prompt too long".
#include <fmt/format.h>

#include "common/async/task.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "llm/compact_summary_client.h"
#include "llm/gateway.h"
#include "logging/logging.h"

namespace tarvo::llm {

namespace {

constexpr const char* kLogTarget = "app_lib::llm::compact_summary_client";

// The two helpers set the error kind the caller sees: this one for general failures, too_long for
// input that stayed too large.
tl::unexpected<AgentRunError> llm_error(std::string message) {
  return tl::unexpected(AgentRunError::llm(std::move(message)));
}
tl::unexpected<AgentRunError> too_long(std::string message) {
  return tl::unexpected(AgentRunError::prompt_too_long(std::move(message)));
}

}  // namespace

// The parameters are taken by value because the coroutine's frame must own them across co_await;
// references to a caller's temporaries could dangle by the time it resumes.
async::Task<SummaryResult> GatewayCompactSummaryClient::summarize(std::string conversation_id,
                                                                  std::vector<nlohmann::json> messages,
                                                                  ModelConfig model_config,
                                                                  std::optional<std::string> trace_id,
                                                                  std::optional<std::string> run_id) {
  std::vector<nlohmann::json> working = std::move(messages);
  const std::string trace = debug_optional(trace_id);
  const std::string run = debug_optional(run_id);
  const std::string& conv = conversation_id;

  // Nothing to summarise is a success with an empty string, and no request is sent. An empty reply
  // from the model, by contrast, is an error further down.
  if (render_summary_input(working).empty()) {
    TLOG_WARN(kLogTarget,
              "[compact][summary-skip-empty-input] conv={} raw_messages={} serialized_chars={} trace_id={} "
              "run_id={}",
              conv, working.size(), serialized_size(working), trace, run);
    co_return std::string();
  }

  // Settings and system blocks stay the same for all attempts, so they are built once and not
  // moved into the call.
  const storage::AppSettings settings = app_settings_for_model(model_config);
  const std::vector<SystemBlock> blocks = {SystemBlock{summary_system_prompt(), false}};
  const int max = kSummaryMaxAttempts;

  for (int k = 1; k <= max; ++k) {
    // Rendered again on each attempt, because the list may have shrunk and the previous chat was
    // moved into the request.
    std::vector<ChatMessage> chat = render_summary_input(working);
    // The counts are taken now because chat is moved away below, while the log lines after the
    // call still need them. size is also what a reduced list has to beat.
    const std::size_t raw = working.size(), chats = chat.size(), size = serialized_size(working);
    TLOG_INFO(kLogTarget,
              "[compact][summary-attempt] conv={} attempt={}/{} raw_messages={} chat_messages={} "
              "serialized_chars={} "
              "max_tokens={} sticky_conv=None trace_id={} run_id={}",
              conv, k, max, raw, chats, size, kSummaryMaxTokens, trace, run);

    auto reply = co_await send_non_stream_fallback(
        std::move(chat), blocks, std::vector<ToolDefinition>{}, std::nullopt, *gateway_, settings,
        std::nullopt, std::nullopt, std::nullopt, trace_id, run_id, kSummaryMaxTokens);
    if (reply) {
      // A reply of white space alone counts as empty and is not retried. A usable reply is
      // returned untrimmed.
      if (!unicode::trim(reply->text).empty()) {
        TLOG_INFO(
            kLogTarget,
            "[compact][summary-ok] conv={} attempt={}/{} summary_chars={} raw_messages={} chat_messages={} "
            "serialized_chars={} trace_id={} run_id={}",
            conv, k, max, reply->text.size(), raw, chats, size, trace, run);
        co_return std::move(reply->text);
      }
      TLOG_WARN(kLogTarget,
                "[compact][summary-empty-response] conv={} attempt={}/{} raw_messages={} chat_messages={} "
                "serialized_chars={} trace_id={} run_id={}",
                conv, k, max, raw, chats, size, trace, run);
      co_return llm_error("compact_summary returned empty summary");
    }

    // A reference into reply, which stays alive until the end of this pass. The logs get the
    // shortened copy, the returned error the full message.
    const std::string& message = reply.error().message();
    const std::string logged = truncate_for_log(message);
    // Sending less only helps against a length refusal, so any other error ends the run at once.
    if (!is_prompt_too_long_error(reply.error())) {
      TLOG_WARN(kLogTarget,
                "[compact][summary-error] conv={} attempt={}/{} raw_messages={} chat_messages={} "
                "serialized_chars={} "
                "error={}",
                conv, k, max, raw, chats, size, logged);
      co_return llm_error("compact_summary failed: " + message);
    }
    // The last attempt skips the reduction, since no request would follow to use it. The text
    // counts retries, not attempts: with max = 4 it says 3.
    if (k == max) {
      TLOG_WARN(kLogTarget,
                "[compact][summary-ptl-exhausted] conv={} attempt={}/{} raw_messages={} chat_messages={} "
                "serialized_chars={} error={}",
                conv, k, max, raw, chats, size, logged);
      co_return too_long(fmt::format("compact_summary PTL exhausted after {} retries: {}", max - 1, message));
    }
    std::vector<nlohmann::json> candidate = reduce_messages_for_retry(working);
    const std::size_t after = serialized_size(candidate);
    // The reduction may hand back the same list, for example when there is a single message; then
    // after equals size and the run stops below. Demanding a strictly smaller size keeps a refused
    // input from being sent again.
    if (after < size) {
      TLOG_WARN(kLogTarget,
                "[compact][summary-ptl-retry] conv={} attempt={}/{} next_raw_messages={} "
                "serialized_chars_before={} "
                "serialized_chars_after={} error={}",
                conv, k, max, candidate.size(), size, after, logged);
      working = std::move(candidate);
      continue;
    }
    TLOG_WARN(kLogTarget,
              "[compact][summary-ptl-retry-stalled] conv={} attempt={}/{} raw_messages={} chat_messages={} "
              "serialized_chars={} error={}",
              conv, k, max, raw, chats, size, logged);
    co_return too_long("compact_summary PTL retry could not reduce messages: " + message);
  }
  // Reached only if max is below 1: a pass either returns or continues with a smaller list, and
  // the pass with k == max always returns.
  co_return too_long("compact_summary PTL exhausted");
}

}  // namespace tarvo::llm
