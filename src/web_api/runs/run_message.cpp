#include "web_api/runs/run_message.h"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "common/async/run_blocking.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/run/permission_mode.h"
#include "runtime/run/permission_mode_order.h"
#include "storage/app_settings.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/path_ids.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/runs/run_attachment_records.h"
#include "web_api/runs/run_attachments.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kRuntimeNotReadyText = "Node、Python 或 uv 尚未准备完成";
constexpr const char* kRuntimeNotReadyCode = "managed_runtime_not_ready";

nlohmann::json answer(const std::string& conversation_id, const std::string& run_id, const char* status) {
  return nlohmann::json{{"conversationId", conversation_id}, {"runId", run_id}, {"status", status}};
}

// A mode value: absent or null is none; anything else must read as the mode.
template <class Mode>
ApiResult<std::optional<Mode>> mode_value(const std::optional<nlohmann::json>& value) {
  if (!value || value->is_null()) return std::optional<Mode>{};
  auto mode = decode<Mode>(*value);
  if (!mode) return tl::unexpected(unprocessable_error(mode.error().message()));
  return std::optional<Mode>(*mode);
}

// A name handed on to the run: trimmed; blank counts as absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct Prechecked {
  bool runtime_ready = false;
  ApiResult<std::vector<RunAttachmentRef>> attachments;
  runtime::run::PermissionMode default_mode = runtime::run::PermissionMode::FullAccess;
};

// The store the conversation's turn writes: the active user's, else the data home's.
std::shared_ptr<storage::file_store::FileStore> run_file_store(const WebApiState& state) {
  return core(state).store_resolver ? core(state).store_resolver->file_store() : core(state).boot.root_store;
}

// What a refused run recorded of its attachments goes again.
async::Task<void> forget_recorded(std::shared_ptr<storage::file_store::FileStore> store,
                                  std::string conversation_id, std::vector<std::string> ids) {
  if (!store || ids.empty()) co_return;
  auto forget = [store, conversation_id, ids] { forget_run_attachments(*store, conversation_id, ids); };
  (void)co_await async::run_blocking(std::move(forget));
}

// The accepted message to its queue, which starts it now or holds it; the run's answer or the refusal.
async::Task<ApiResult<nlohmann::json>> hand_over_run(std::shared_ptr<WebApiState> state,
                                                     std::string conversation_id, std::string run_id,
                                                     runtime::events::PendingItem item,
                                                     std::shared_ptr<const storage::AccountHandle> account) {
  // Without a queue the run starts at once; otherwise the queue starts it now or holds it. The queue
  // answers only once the message is on file, so "running" and "queued" both survive a crash.
  if (!run_slots(*state).pending_queue) {
    runtime::pending::PendingChatRequest started_request =
        runtime::pending::chat_request_for_item(conversation_id, item);
    auto started = co_await start_conversation_run_with(state, std::move(started_request), nullptr, false, account);
    if (!started) co_return tl::unexpected(started.error());
    co_return answer(conversation_id, run_id, "running");
  }
  runtime::pending::EnqueueResult outcome;
  try {
    outcome = co_await run_slots(*state).pending_queue->enqueue_pending_item(conversation_id, item);
  } catch (const std::exception& e) {
    co_return tl::unexpected(unprocessable_error(e.what()));
  }
  if (!outcome)
    co_return tl::unexpected(
        unprocessable_error(std::string(runtime::pending::kCannotQueuePrefix) +
                            runtime::pending::enqueue_error_debug_text(outcome.error())));
  if (std::holds_alternative<runtime::pending::enqueue_outcome::AwaitingConfirmation>(*outcome))
    co_return tl::unexpected(unprocessable_error(runtime::pending::kAwaitingConfirmationText));
  if (auto* now = std::get_if<runtime::pending::enqueue_outcome::DispatchNow>(&*outcome)) {
    runtime::pending::PendingChatRequest started_request = std::move(now->request);
    auto started = co_await start_conversation_run_with(state, std::move(started_request), nullptr, false, account);
    if (!started) co_return tl::unexpected(started.error());
    co_return answer(conversation_id, run_id, "running");
  }
  co_await run_slots(*state).run_book->record_queued(conversation_id, run_id);
  co_return answer(conversation_id, run_id, "queued");
}

}  // namespace

runtime::run::PermissionMode default_run_permission_mode(const WebApiState& state,
                                                         const storage::AccountHandle* account) {
  std::shared_ptr<storage::file_store::FileStore> store = account ? account->file_store() : nullptr;
  if (!store) store = run_file_store(state);
  // The stored text itself: the record reads an unknown mode as full access, but a run is never given full
  // access from a text that does not say so. No settings (or no key) is the default, full access.
  std::string mode = storage::default_app_settings().default_permission_mode;
  if (store) {
    if (auto map = storage::read_app_settings_map(store->root()))
      if (auto it = map->find("defaultPermissionMode"); it != map->end()) mode = it->second;
  }
  return mode == "fullAccess" ? runtime::run::PermissionMode::FullAccess : runtime::run::PermissionMode::Default;
}

async::Task<ApiResult<nlohmann::json>> create_conversation_run(std::shared_ptr<WebApiState> state, RunBody body) {
  auto run = co_await enter_run(std::move(state), RunRequest::browser(std::move(body)));
  if (!run) co_return tl::unexpected(run.error());
  co_return answer(run->conversation_id, run->run_id, run->queued ? "queued" : "running");
}

async::Task<ApiResult<nlohmann::json>> create_conversation_run_as(std::shared_ptr<WebApiState> state, RunBody body,
                                                                  std::string run_id,
                                                                  std::shared_ptr<const storage::AccountHandle> account) {
  // The id is later joined into paths by the queue and the turn: one id check, right here.
  const std::string conversation_id = std::move(body.conversation_id);
  if (!storage::ConversationId::parse(conversation_id))
    co_return tl::unexpected(unprocessable_error("缺少或无效的 conversationId 参数"));
  // The message, not empty once trimmed.
  CreateRunRequest request = std::move(body.request);
  if (unicode::trim(request.content).empty()) co_return tl::unexpected(unprocessable_error("消息内容不能为空"));

  // The runtime's readiness, the attachments and the settings read: file-system work, off the I/O thread.
  auto raw_attachments = std::make_shared<nlohmann::json>(
      body.unread_attachments ? std::move(*body.unread_attachments) : nlohmann::json(std::move(request.attachments)));
  auto precheck = [state, raw_attachments, account]() -> Prechecked {
    Prechecked out;
    out.runtime_ready =
        runtime_slots(*state).runtime_manager &&
        runtime::managed_runtimes::is_managed_runtime_ready(runtime_slots(*state).runtime_manager->layout());
    if (!out.runtime_ready) return out;
    std::vector<RunAttachmentRef> list;
    if (!raw_attachments->is_array() || !raw_attachments->empty()) {
      auto read = deserialize_ChatAttachmentRef(*raw_attachments);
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
    out.default_mode = default_run_permission_mode(*state, account.get());
    return out;
  };
  auto prechecked = co_await async::run_blocking(std::move(precheck));
  if (!prechecked) co_return tl::unexpected(api_error_from_join(prechecked.error()));
  if (!prechecked->runtime_ready)
    co_return tl::unexpected(ApiError::with_status(kRuntimeNotReadyText, kRuntimeNotReadyCode, 503));
  if (!prechecked->attachments) co_return tl::unexpected(prechecked->attachments.error());

  // The modes, the agent, the client's message id and whether it came through remote access.
  auto reasoning = mode_value<runtime::events::ReasoningMode>(request.reasoning_mode);
  if (!reasoning) co_return tl::unexpected(reasoning.error());
  std::optional<std::string> agent_name = trimmed_or_none(request.agent_name);
  std::optional<std::string> client_message_id = trimmed_or_none(request.client_message_id);
  auto permission = mode_value<runtime::run::PermissionMode>(request.permission_mode);
  if (!permission) co_return tl::unexpected(permission.error());

  // The message as a queue item, under a new run id.
  runtime::events::PendingItem item;
  item.id = run_id;
  item.source = runtime::events::PendingSource::App;
  item.text = std::move(request.content);
  item.attachments = to_pending_attachments(*prechecked->attachments);
  item.received_at = format_rfc3339(std::chrono::system_clock::now());
  item.agent_name = std::move(agent_name);
  item.client_message_id = std::move(client_message_id);
  item.origin = body.remote_access ? runtime::events::TurnOrigin(runtime::events::turn_origin::RemoteWeb{})
                                   : runtime::events::TurnOrigin(runtime::events::turn_origin::App{});
  item.reasoning_mode = *reasoning;
  item.permission_mode = permission->value_or(prechecked->default_mode);
  if (body.mode_cap) item.permission_mode = runtime::run::stricter_permission_mode(item.permission_mode, *body.mode_cap);
  item.employee_id = std::move(body.employee_id);

  // The files it carries are recorded for the conversation before anyone is told the run is accepted, so
  // that no start's clean-up takes one; a refusal below takes the record back.
  std::shared_ptr<storage::file_store::FileStore> store = account ? account->file_store() : nullptr;
  if (!store) store = run_file_store(*state);
  std::vector<std::string> recorded;
  if (store && !prechecked->attachments->empty()) {
    auto record = [store, home = state_data_home(*state), conversation_id,
                   attachments = std::move(*prechecked->attachments)] {
      return record_run_attachments(*store, home, conversation_id, attachments);
    };
    auto added = co_await async::run_blocking(std::move(record));
    if (!added) co_return tl::unexpected(api_error_from_join(added.error()));
    if (!*added) co_return tl::unexpected(added->error());
    recorded = std::move(**added);
  }
  auto handed = co_await hand_over_run(state, conversation_id, run_id, std::move(item), account);
  if (!handed) co_await forget_recorded(store, conversation_id, std::move(recorded));
  co_return handed;
}

}  // namespace tarvo::web_api
