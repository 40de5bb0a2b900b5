// The entries that want the whole reply: complete_message and send_non_stream_fallback. Neither touches the
// run registry nor renews a refused key; both sweep placeholders out of the reply text.
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "llm/gateway.h"
#include "llm/masking.h"
#include "logging/logging.h"

namespace tarvo::llm {

namespace {

using detail::kGatewayLogTarget;

// The request and configuration are taken by value so that they live in this coroutine's frame
// while the send is suspended. The clock is only referenced and must outlive the call.
async::Task<ProviderResult<CompleteReply>> send_swept(ModelRequest request,
                                                      ProviderConfig config, async::Clock& clock) {
  auto reply = co_await dispatch_send(request, config, clock);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // Only a successful reply reaches the sweep; an error is passed on with its text as it was.
  reply->text = sweep_masked_placeholders(reply->text);
  co_return std::move(*reply);
}

// A last user message up to this size is read for keywords in place (well under a millisecond).
constexpr std::size_t kClassifyInPlaceBytes = std::size_t{64} << 10;

}  // namespace

// Scanning a long message would hold up the calling thread, so only a short one is classified in
// place. The limit is 64 << 10 = 65536 bytes and is inclusive: 65536 bytes are read here, 65537 go
// to run_blocking. With no user message there is nothing to scan and the answer comes at once.
async::Task<TaskKind> classify_task_for_call(History messages) {
  const ChatMessage* last_user = last_user_message(messages);
  if (!last_user || last_user->content.size() <= kClassifyInPlaceBytes) co_return classify_task(messages);
  // The work holds its own copy of the (shared) history: an aborted call resumes at once while it runs.
  auto work = [held = std::make_shared<const History>(messages)] { return classify_task(*held); };
  auto kind = co_await async::run_blocking(std::move(work));
  // A blocking run that gives no result falls back to General, so failing to classify does not
  // fail the model call.
  co_return kind ? *kind : TaskKind::General;
}

async::Task<ProviderResult<CompleteReply>> complete_message(
    History messages, std::optional<std::vector<ToolDefinition>> tools,
    LlmGateway gateway, storage::AppSettings settings,
    std::optional<std::string> system_prompt, std::optional<std::string> leading_user_text) {
  // Classified before build_model_request adds leading_user_text, so keywords in that text do not
  // affect the kind.
  const TaskKind kind = co_await classify_task_for_call(messages);
  ProviderConfig config = resolve_provider_config(kind, settings);
  if (auto keyed = co_await detail::apply_session_key(gateway, config); !keyed)
    co_return tl::unexpected(ProviderError(std::move(keyed.error())));
  detail::log_route(kind, config, settings, std::nullopt, std::nullopt);
  // The request asks for no streaming, and the four trailing nullopts leave system blocks,
  // conversation, trace and run ids unset.
  const ModelRequest request = build_model_request(
      std::move(messages), config, false, system_prompt, leading_user_text, std::move(tools),
      kCompleteMessageMaxTokens, settings, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  co_return co_await send_swept(request, config, *gateway.clock);
}

async::Task<ProviderResult<CompleteReply>> send_non_stream_fallback(
    History messages, std::vector<SystemBlock> system_blocks,
    std::optional<std::vector<ToolDefinition>> tools, std::optional<AnthropicMultimodalTurn> multimodal_turn,
    LlmGateway gateway, storage::AppSettings settings,
    std::optional<std::string> system_prompt, std::optional<std::string> leading_user_text,
    std::optional<std::string> conversation_id, std::optional<std::string> trace_id,
    std::optional<std::string> run_id, std::uint32_t max_tokens) {
  const TaskKind kind = co_await classify_task_for_call(messages);
  ProviderConfig config = resolve_provider_config(kind, settings);
  if (auto keyed = co_await detail::apply_session_key(gateway, config); !keyed)
    co_return tl::unexpected(ProviderError(std::move(keyed.error())));
  TLOG_INFO(kGatewayLogTarget, "Sending (non-stream fallback) task {} to provider '{}' conv={}",
            task_kind_name(kind), config.provider, debug_optional(conversation_id));
  // Must come before the request is built, which moves the messages away and may insert
  // leading_user_text as a further user message. In a history without a user message, attaching
  // later would put the images on that leading text.
  attach_multimodal_turn(messages, std::move(multimodal_turn));
  std::optional<std::vector<SystemBlock>> blocks;
  // An empty list is passed on as absent, so the request does not carry a present but empty set of
  // system blocks.
  if (!system_blocks.empty()) blocks = std::move(system_blocks);
  const ModelRequest request = build_model_request(std::move(messages), config, false, system_prompt,
                                                   leading_user_text, std::move(tools), max_tokens, settings,
                                                   std::move(blocks), conversation_id, trace_id, run_id);
  co_return co_await send_swept(request, config, *gateway.clock);
}

}  // namespace tarvo::llm
