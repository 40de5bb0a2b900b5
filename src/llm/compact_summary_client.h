#pragma once
// The compaction summariser: the older part of a conversation (raw JSON messages) rendered as one
// summarisation request (a fixed system prompt and a user message carrying the messages as JSON lines),
// answered without streaming, shrunk and retried while the model says the prompt is too long.
//
// Texts are cut in characters (Unicode scalar values); sizes are printed in bytes. JSON is written compact
// with sorted keys.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/agent_run_error.h"
#include "llm/model_request.h"
#include "storage/app_settings.h"

namespace tarvo::llm {

struct LlmGateway;

inline constexpr std::uint32_t kSummaryMaxTokens = 8000;
inline constexpr int kSummaryMaxAttempts = 4;
inline constexpr std::size_t kToolArgumentsChars = 600;
inline constexpr std::size_t kToolResultChars = 1200;

// The model configuration a request runs with.
struct ModelConfig {
  std::optional<std::uint64_t> context_window;
  std::string primary_model;
  std::string primary_api_key;
  std::string custom_model_endpoint;
  std::string custom_model_name;
  std::string cloud_model;
  std::string cloud_model_type;
  std::string thinking_type;
  std::uint32_t thinking_budget_tokens = 0;
  bool auto_model_routing = false;
  storage::CloudGatewayMode cloud_gateway_mode = storage::CloudGatewayMode::V2;
};

// The defaults with the eleven model fields of `config` copied in.
storage::AppSettings app_settings_for_model(const ModelConfig& config);

using SummaryResult = tl::expected<std::string, AgentRunError>;

class CompactSummaryClient {
 public:
  virtual ~CompactSummaryClient() = default;
  // The summary text (empty when nothing could be rendered), or an LLM or prompt-too-long error.
  virtual async::Task<SummaryResult> summarize(std::string conversation_id,
                                               std::vector<nlohmann::json> messages, ModelConfig model_config,
                                               std::optional<std::string> trace_id,
                                               std::optional<std::string> run_id) = 0;
};

class GatewayCompactSummaryClient final : public CompactSummaryClient {
 public:
  explicit GatewayCompactSummaryClient(std::shared_ptr<const LlmGateway> gateway)
      : gateway_(std::move(gateway)) {}
  async::Task<SummaryResult> summarize(std::string conversation_id, std::vector<nlohmann::json> messages,
                                       ModelConfig model_config, std::optional<std::string> trace_id,
                                       std::optional<std::string> run_id) override;

 private:
  std::shared_ptr<const LlmGateway> gateway_;
};

// The text of a JSON chat message: "content" as a text, the "text" parts of an array joined by line feeds,
// or the "text" of an object; otherwise empty.
std::string message_content_text(const nlohmann::json& message);

// The {"content","index","role"} line of one raw message, or none for a message that carries nothing.
std::optional<std::string> render_transcript_line(std::size_t index, const nlohmann::json& message);

// No message, or one "user" message holding the preamble and the lines between the history tags.
std::vector<ChatMessage> render_summary_input(const std::vector<nlohmann::json>& messages);

// The summariser's system prompt (eleven lines).
const std::string& summary_system_prompt();

// The first 1000 characters, followed by "..." when there were more.
std::string truncate_for_log(std::string_view text);

// Whether the outermost message says the prompt was too long.
bool is_prompt_too_long_error(const Error& error);

// The sum of the compact JSON lengths of the messages, in bytes.
std::size_t serialized_size(const std::vector<nlohmann::json>& messages);

// A copy with its text content over 256 characters cut to four fifths plus a note; none when it does not
// qualify.
std::optional<nlohmann::json> shrink_message_content(const nlohmann::json& message);

// A smaller list for a retry after "prompt too long": the leading instruction messages kept, then the oldest
// turns dropped, or the longest message shrunk, or everything else replaced by a marker message.
std::vector<nlohmann::json> reduce_messages_for_retry(const std::vector<nlohmann::json>& messages);

}  // namespace tarvo::llm
