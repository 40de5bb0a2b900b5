#include "web_api/runs/run_creation.h"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "common/async/run_blocking.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "runtime/dependencies/manager.h"
#include "runtime/dependencies/resolver.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/run/permission_mode.h"
#include "storage/app_settings.h"
#include "storage/file_store/file_store.h"
#include "storage/path_ids.h"
#include "web_api/api_core.h"
#include "web_api/remote_access/remote_access_gate.h"
#include "web_api/runs/run_attachments.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_routes.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/runtime/runtime_slots.h"
#include "web_api/server/extractors.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kRuntimeNotReadyText = "Node、Python 或 uv 尚未准备完成";
constexpr const char* kRuntimeNotReadyCode = "managed_runtime_not_ready";

nlohmann::json answer(const std::string& conversation_id, const std::string& run_id, const char* status) {
  return nlohmann::json{{"conversationId", conversation_id}, {"runId", run_id}, {"status", status}};
}

// A mode member: absent or null is none; anything else must read as the mode.
template <class Mode>
ApiResult<std::optional<Mode>> mode_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<Mode>{};
  auto mode = decode<Mode>(*it);
  if (!mode) return tl::unexpected(unprocessable_error(mode.error().message()));
  return std::optional<Mode>(*mode);
}

struct Prechecked {
  bool runtime_ready = false;
  ApiResult<std::vector<RunAttachmentRef>> attachments;
  runtime::PermissionMode default_mode = runtime::PermissionMode::FullAccess;
};

}  // namespace

runtime::PermissionMode default_run_permission_mode(const WebApiState& state) {
  std::shared_ptr<storage::file_store::FileStore> store =
      core(state).store_resolver ? core(state).store_resolver->file_store() : core(state).boot.root_store;
  storage::AppSettings settings = storage::default_app_settings();
  if (store) {
    if (auto map = storage::read_app_settings_map(store->root())) settings = storage::app_settings_from_map(*map);
  }
  return settings.default_permission_mode == "fullAccess" ? runtime::PermissionMode::FullAccess
                                                          : runtime::PermissionMode::Default;
}

async::Task<ApiResult<nlohmann::json>> create_conversation_run(std::shared_ptr<WebApiState> state,
                                                               nlohmann::json body) {
  // The id is later joined into paths by the queue and the turn: one id check, right here.
  auto conversation_id = require_string_param(body, "conversationId");
  if (!conversation_id) co_return tl::unexpected(conversation_id.error());
  if (!storage::ConversationId::parse(*conversation_id))
    co_return tl::unexpected(unprocessable_error("缺少或无效的 conversationId 参数"));
  // The message, not empty once trimmed.
  auto content = require_string_param(body, "content");
  if (!content) co_return tl::unexpected(content.error());
  if (unicode::trim(*content).empty()) co_return tl::unexpected(unprocessable_error("消息内容不能为空"));

  // The runtime's readiness, the attachments and the settings read: file-system work, off the I/O thread.
  nlohmann::json raw_attachments = body.contains("attachments") ? body["attachments"] : nlohmann::json();
  auto precheck = [state, raw_attachments]() -> Prechecked {
    Prechecked out;
    out.runtime_ready =
        runtime_slots(*state).runtime_manager &&
        runtime::dependencies::is_managed_runtime_ready(runtime_slots(*state).runtime_manager->layout());
    if (!out.runtime_ready) return out;
    std::vector<RunAttachmentRef> list;
    if (!raw_attachments.is_null()) {
      auto read = deserialize_ChatAttachmentRef(raw_attachments);
      if (!read) {
        out.attachments = tl::unexpected(unprocessable_error(read.error().message()));
        return out;
      }
      list = std::move(*read);
    }
    if (auto checked = validate_run_attachment_path(list); !checked) {
      out.attachments = tl::unexpected(checked.error());
      return out;
    }
    out.attachments = std::move(list);
    out.default_mode = default_run_permission_mode(*state);
    return out;
  };
  auto prechecked = co_await async::run_blocking(std::move(precheck));
  if (!prechecked) co_return tl::unexpected(api_error_from_join(prechecked.error()));
  if (!prechecked->runtime_ready)
    co_return tl::unexpected(ApiError::with_status(kRuntimeNotReadyText, kRuntimeNotReadyCode, 503));
  if (!prechecked->attachments) co_return tl::unexpected(prechecked->attachments.error());

  // The modes, the agent, the client's message id and whether it came through remote access.
  auto reasoning = mode_member<runtime::ReasoningMode>(body, "reasoningMode");
  if (!reasoning) co_return tl::unexpected(reasoning.error());
  std::optional<std::string> agent_name = optional_string_param(body, "agentName");
  std::optional<std::string> client_message_id = optional_string_param(body, "clientMessageId");
  const std::string run_id = new_uuid_v4_text();
  auto permission = mode_member<runtime::PermissionMode>(body, "permissionMode");
  if (!permission) co_return tl::unexpected(permission.error());
  const bool remote = body.contains("remoteAccess") && body["remoteAccess"].is_boolean() &&
                      body["remoteAccess"].get<bool>();

  // The message as a queue item, under a new run id.
  runtime::PendingItem item;
  item.id = run_id;
  item.source = runtime::PendingSource::App;
  item.text = *content;
  item.attachments = to_pending_attachments(std::move(*prechecked->attachments));
  item.received_at = format_rfc3339(std::chrono::system_clock::now());
  item.agent_name = std::move(agent_name);
  item.client_message_id = std::move(client_message_id);
  item.origin = remote ? runtime::TurnOrigin(runtime::turn_origin::RemoteWeb{})
                       : runtime::TurnOrigin(runtime::turn_origin::App{});
  item.reasoning_mode = *reasoning;
  item.permission_mode = permission->value_or(prechecked->default_mode);

  // Without a queue the run starts at once; otherwise the queue starts it now or holds it.
  if (!run_slots(*state).pending_queue) {
    runtime::PendingChatRequest request = runtime::chat_request_for_item(*conversation_id, item);
    auto started = co_await start_conversation_run(state, std::move(request));
    if (!started) co_return tl::unexpected(started.error());
    co_return answer(*conversation_id, run_id, "running");
  }
  runtime::EnqueueResult outcome;
  try {
    outcome = co_await run_slots(*state).pending_queue->enqueue_pending_item(*conversation_id, item);
  } catch (const std::exception& e) {
    co_return tl::unexpected(unprocessable_error(e.what()));
  }
  if (!outcome)
    co_return tl::unexpected(
        unprocessable_error(std::string(runtime::kCannotQueuePrefix) + runtime::enqueue_error_debug_text(outcome.error())));
  if (std::holds_alternative<runtime::enqueue_outcome::AwaitingConfirmation>(*outcome))
    co_return tl::unexpected(unprocessable_error(runtime::kAwaitingConfirmationText));
  if (auto* now = std::get_if<runtime::enqueue_outcome::DispatchNow>(&*outcome)) {
    runtime::PendingChatRequest request = std::move(now->request);
    auto started = co_await start_conversation_run(state, std::move(request));
    if (!started) co_return tl::unexpected(started.error());
    co_return answer(*conversation_id, run_id, "running");
  }
  {
    auto book = run_slots(*state).run_book;
    auto guard = co_await book->records_mutex.lock();
    book->records.insert_or_assign(run_id, RunRecord{run_id, *conversation_id, RunStatus::Queued,
                                                     std::chrono::system_clock::now(), {}, {}});
  }
  co_return answer(*conversation_id, run_id, "queued");
}

async::Task<net::ServerResponse> post_conversations_runs(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request) {
  auto conversation_id = path_param(request, "conversation_id");
  if (!conversation_id) co_return rejection_response(conversation_id.error());
  auto body = json_body<CreateRunRequest>(request);
  if (!body) co_return rejection_response(body.error());
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  const bool remote_access = is_remote_request(request.headers, *state);
  if (!state->api)
    co_return api_json_response(*state, request.headers, tl::unexpected(service_stopped_error()));

  nlohmann::json run_body = nlohmann::json::object();
  run_body["conversationId"] = *conversation_id;
  run_body["content"] = body->content;
  run_body["attachments"] = nlohmann::json(body->attachments);
  run_body["permissionMode"] = body->permission_mode.value_or(nlohmann::json());
  run_body["agentName"] = body->agent_name ? nlohmann::json(*body->agent_name) : nlohmann::json();
  run_body["clientMessageId"] = body->client_message_id ? nlohmann::json(*body->client_message_id) : nlohmann::json();
  run_body["reasoningMode"] = body->reasoning_mode.value_or(nlohmann::json());
  run_body["remoteAccess"] = remote_access;
  auto created = co_await create_conversation_run(state->api, std::move(run_body));
  co_return api_json_response(*state, request.headers, created);
}

}  // namespace tarvo::web_api
