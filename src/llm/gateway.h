#pragma once
// The gateway entries of model calls: the streamed call of a chat step (stream_message), with one refresh
// of a refused session key, and the calls that want the whole reply (complete_message for short side tasks,
// send_non_stream_fallback with the streamed call's inputs). All of them classify the request for their log
// line, resolve the provider configuration, put the account's session key in it and build the request the
// same way.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cancel_signal.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/model_call_runs.h"
#include "llm/model_request.h"
#include "llm/provider_dispatch.h"
#include "llm/provider_error.h"
#include "llm/provider_stream.h"
#include "storage/app_settings.h"

namespace tarvo::llm {

// The signed-in account's key for the maker's gateway, as the gateway needs it.
class SessionKeySource {
 public:
  virtual ~SessionKeySource() = default;
  // The current key; a failure carries the cloud session's error.
  virtual async::Task<Result<std::string>> get_session_key() = 0;
  // Marks the cached key expired so the next get_session_key renews it.
  virtual async::Task<void> invalidate_session_key() = 0;
  // Whether a failed model call says the gateway refused the key.
  virtual bool is_session_key_refusal(const Error& error) const = 0;
  // The text a failed get_session_key becomes for the caller.
  virtual std::string failure_text(const Error& error) const = 0;
};

// The process-wide gateway object.
struct LlmGateway {
  std::shared_ptr<ModelCallRuns> run_registry;   // the runtime's run registry; none: calls watch no signal
  std::shared_ptr<SessionKeySource> auth;        // none: the setting primaryApiKey is the credential
  async::Clock* clock = &async::system_clock();  // the waits between attempts
};

// The builtin tool catalog that a request given no tools of its own offers the model. The tools live in the
// runtime, above the gateway, so the runtime plugs its catalog in at start; until then it is empty.
void set_builtin_tool_catalog(std::vector<ToolDefinition> catalog);

enum class TaskKind { General, Analysis, CodeGen, Search };
const char* task_kind_name(TaskKind kind);

// The last "user" message, or null when there is none.
const ChatMessage* last_user_message(const History& messages);
// From the last "user" message: the first keyword list with a match in its lower-cased content decides.
TaskKind classify_task(const History& messages);
// The same, for a call about to be sent: a last user message of a whole transcript (a compaction's request)
// is read on the blocking pool, not on the I/O thread.
async::Task<TaskKind> classify_task_for_call(History messages);

ProviderConfig resolve_provider_config(TaskKind kind, const storage::AppSettings& settings);

// The request as every entry builds it: the system and leading user messages put in front, the given tools
// or (none given) the builtin catalog, the thinking setting, identifiers present only when not empty.
ModelRequest build_model_request(History messages, const ProviderConfig& config, bool stream,
                                 const std::optional<std::string>& system_prompt,
                                 const std::optional<std::string>& leading_user_text,
                                 std::optional<std::vector<ToolDefinition>> tools, std::uint32_t max_tokens,
                                 const storage::AppSettings& settings,
                                 std::optional<std::vector<SystemBlock>> system_blocks,
                                 const std::optional<std::string>& conversation_id,
                                 const std::optional<std::string>& trace_id,
                                 const std::optional<std::string>& run_id);

// Gives the turn to the last "user" message when it has blocks; otherwise the turn is dropped.
void attach_multimodal_turn(History& messages, std::optional<AnthropicMultimodalTurn> turn);

// An open streamed reply: its task id, the items, and the run's cancellation receiver.
struct LlmStream {
  std::string task_id;
  ProviderStreamBox events;
  // Default-constructed streams (which asio needs) hold a receiver of no run.
  async::CancelSignalReceiver cancel = async::CancelSignalSender().subscribe();
};

async::Task<ProviderResult<LlmStream>> stream_message(
    History messages, std::optional<std::vector<ToolDefinition>> tools,
    std::optional<std::vector<SystemBlock>> system_blocks,
    std::optional<AnthropicMultimodalTurn> multimodal_turn, LlmGateway gateway,
    storage::AppSettings settings, std::optional<std::string> system_prompt,
    std::optional<std::string> leading_user_text, std::optional<std::string> conversation_id,
    std::optional<std::string> trace_id, std::optional<std::string> run_id,
    std::uint32_t max_tokens, ProviderRetryObserver on_retry = {});

// The streamed call with its arguments owned by the operation (no system blocks, trace or run id).
struct StreamMessageArguments {
  History messages;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<AnthropicMultimodalTurn> multimodal_turn;
  std::shared_ptr<const LlmGateway> gateway;
  storage::AppSettings settings;
  std::optional<std::string> system_prompt;
  std::optional<std::string> leading_user_text;
  std::optional<std::string> conversation_id;
  std::uint32_t max_tokens = 0;
};
async::Task<ProviderResult<LlmStream>> stream_message_owned(StreamMessageArguments arguments);

inline constexpr std::uint32_t kCompleteMessageMaxTokens = 4096;

// A short side task's whole reply (at most 4096 tokens, no identifiers), placeholders swept.
async::Task<ProviderResult<CompleteReply>> complete_message(
    History messages, std::optional<std::vector<ToolDefinition>> tools,
    LlmGateway gateway, storage::AppSettings settings,
    std::optional<std::string> system_prompt, std::optional<std::string> leading_user_text);

// The streamed call's inputs answered without streaming, placeholders swept. An empty block list sends none.
async::Task<ProviderResult<CompleteReply>> send_non_stream_fallback(
    History messages, std::vector<SystemBlock> system_blocks,
    std::optional<std::vector<ToolDefinition>> tools, std::optional<AnthropicMultimodalTurn> multimodal_turn,
    LlmGateway gateway, storage::AppSettings settings,
    std::optional<std::string> system_prompt, std::optional<std::string> leading_user_text,
    std::optional<std::string> conversation_id, std::optional<std::string> trace_id,
    std::optional<std::string> run_id, std::uint32_t max_tokens);

namespace detail {
inline constexpr const char* kGatewayLogTarget = "app_lib::llm::gateway";
// The session key step shared by the entries: the key in `config`, or the failure as the caller sees it.
async::Task<Status> apply_session_key(LlmGateway gateway, ProviderConfig& config);
// The "[llm-route]" line.
void log_route(TaskKind kind, const ProviderConfig& config, const storage::AppSettings& settings,
               const std::optional<std::string>& conversation_id, const std::optional<std::string>& run_id);
}  // namespace detail

}  // namespace tarvo::llm
