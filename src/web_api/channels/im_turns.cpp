#include "web_api/channels/im_turns.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent_runtime/headless_turn.h"
#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/connector.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/inbound_receipt.h"
#include "connector/im/shared/pending_answer.h"
#include "connector/im/shared/permission_judge.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/whatsapp/connector.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging.h"
#include "runtime/pending/pending_queue.h"
#include "storage/app_settings.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/reply_state.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/session_table.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels";

runtime::events::PendingSource pending_source_of(runtime::events::ImPlatform platform) {
  return runtime::events::PendingSource::im(platform);
}

const runtime::events::output_binding::Im* im_binding(const runtime::pending::PendingChatRequest& request) {
  return std::get_if<runtime::events::output_binding::Im>(&request.output_binding);
}

// The sender of the turn's message: the request's IM origin (a drained batch's is its last item's).
std::string origin_sender(const runtime::pending::PendingChatRequest& request) {
  if (const auto* origin = std::get_if<runtime::events::turn_origin::Im>(&request.origin))
    return origin->sender_id.value_or("");
  return {};
}

async::Task<void> leave_running(std::shared_ptr<RunningImTurns> running, std::string session_id) {
  {
    auto guard = co_await running->mutex.lock();
    running->sessions.erase(session_id);
  }
  running->left.notify_waiters();
}

void release_queue_session(const WebApiState& state, const std::string& session_id) {
  if (auto queue = run_slots(state).pending_queue) queue->release_pending_session(session_id);
}

// Whether the session is named in the connector's set (removed either way); false when the lock is poisoned.
bool take_suppressed(const std::shared_ptr<ReplySuppressionSet>& set, const std::string& session_id) {
  if (!set) return false;
  try {
    std::lock_guard lock(set->mutex);
    return set->sessions.erase(session_id) != 0;
  } catch (const std::system_error&) {
    return false;
  }
}

std::shared_ptr<storage::file_store::FileStore> active_store(const WebApiState& state) {
  if (core(state).store_resolver) return core(state).store_resolver->file_store();
  return core(state).boot.root_store;
}

// The judge of one reply: the account's gateway and its settings, with the API key decrypted.
std::shared_ptr<im::shared::PermissionReplyJudge> make_reply_judge(const WebApiState& state) {
  auto gateway = std::make_shared<llm::LlmGateway>();
  if (core(state).boot.auth) gateway->auth = llm::auth_session_keys(core(state).boot.auth);
  auto store = active_store(state);
  auto key = core(state).boot.master_key;
  auto settings = [store, key] {
    if (!store) return storage::default_app_settings();
    return storage::load_settings_decrypted(store->root(), key);
  };
  return std::make_shared<im::shared::LlmPermissionJudge>(std::move(gateway), std::move(settings));
}

// Notes `value` under `key` in the metadata of the session's in-flight IM items; nothing when it has none.
async::Task<void> note_in_flight_im_metadata(std::weak_ptr<WebApiState> weak, std::string session_id,
                                             std::string key, nlohmann::json value) {
  auto state = weak.lock();
  if (!state) co_return;
  std::vector<std::string> ids = channel_slots(*state).im_turn_items->of(session_id);
  auto queue = run_slots(*state).pending_queue;
  if (ids.empty() || !queue) co_return;
  (void)co_await queue->note_in_flight_metadata(std::move(session_id), std::move(ids), std::move(key),
                                                std::move(value));
}

// The "messageId" member of the object noted under `key` in an item's metadata; none when either is missing.
const nlohmann::json* noted_message_id(const std::optional<nlohmann::json>& metadata, const char* key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_object()) return nullptr;
  auto id = it->find("messageId");
  if (id == it->end()) return nullptr;
  return &*id;
}

// The items of a turn whose outcome the platform has accepted leave pending.json (awaited, so that a crash
// right after does not tell the chat again).
async::Task<void> settle_delivered(std::shared_ptr<WebApiState> state, std::string session_id,
                                   std::vector<std::string> item_ids) {
  if (item_ids.empty()) co_return;
  if (auto queue = run_slots(*state).pending_queue)
    co_await queue->settle_pending_items_on_file(std::move(session_id), std::move(item_ids));
}

// A DingTalk chat the running channel has no session webhook for (it forgot them with the stop) answers
// through the one its queued message came with, while that is valid. False when there is none to use.
async::Task<bool> adopt_dingtalk_route(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id,
                                       std::string reply_target, std::optional<nlohmann::json> metadata) {
  auto dingtalk = std::dynamic_pointer_cast<im::dingtalk::DingtalkConnector>(connector);
  if (!dingtalk) co_return false;
  auto route = co_await dingtalk->session_route(session_id);
  if (route && route->session_webhook) co_return true;
  auto webhook = dingtalk_session_webhook_of(metadata, std::chrono::system_clock::now());
  if (!webhook) co_return false;
  im::dingtalk::DingtalkSessionRoute adopted{dingtalk->robot_code(), std::move(reply_target), std::move(*webhook)};
  co_await dingtalk->record_session_route(std::move(session_id), std::move(adopted));
  co_return true;
}

}  // namespace

std::optional<std::string> dingtalk_session_webhook_of(const std::optional<nlohmann::json>& metadata,
                                                       std::chrono::system_clock::time_point now) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto target = metadata->find("dingtalkReplyTarget");
  if (target == metadata->end() || !target->is_object()) return std::nullopt;
  auto webhook = target->find(kDingtalkSessionWebhookKey);
  auto expires = target->find(kDingtalkSessionWebhookExpiresKey);
  if (webhook == target->end() || !webhook->is_string() || webhook->get<std::string>().empty()) return std::nullopt;
  if (expires == target->end() || !expires->is_number_integer()) return std::nullopt;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (expires->get<std::int64_t>() <= now_ms) return std::nullopt;
  return webhook->get<std::string>();
}

std::string dingtalk_card_run_of(const runtime::pending::PendingChatRequest& request) {
  auto noted = [](const std::optional<nlohmann::json>& metadata) -> std::optional<std::string> {
    if (!metadata || !metadata->is_object()) return std::nullopt;
    auto it = metadata->find(kDingtalkCardKey);
    if (it == metadata->end() || !it->is_object()) return std::nullopt;
    auto run = it->find("runId");
    if (run == it->end() || !run->is_string() || run->get<std::string>().empty()) return std::nullopt;
    return run->get<std::string>();
  };
  if (request.queued_batch)
    for (const auto& item : *request.queued_batch)
      if (auto run = noted(item.message_metadata)) return *run;
  if (auto run = noted(request.message_metadata)) return *run;
  return request.message_id;
}

std::optional<DingtalkCardTarget> dingtalk_card_target(const runtime::pending::PendingChatRequest& request) {
  if (!request.message_metadata) return std::nullopt;
  const nlohmann::json::json_pointer pointer("/dingtalkReplyTarget/conversationType");
  if (!request.message_metadata->contains(pointer) || !request.message_metadata->at(pointer).is_string())
    return std::nullopt;
  const std::string kind = request.message_metadata->at(pointer).get<std::string>();
  if (kind == "group") {
    const auto* binding = im_binding(request);
    if (binding && binding->platform == runtime::events::ImPlatform::Dingtalk &&
        !binding->target.external_conversation_key.empty())
      return DingtalkCardTarget{true, binding->target.external_conversation_key};
  } else if (kind == "private") {
    const auto* origin = std::get_if<runtime::events::turn_origin::Im>(&request.origin);
    if (origin && origin->platform == runtime::events::ImPlatform::Dingtalk && origin->sender_id &&
        !origin->sender_id->empty())
      return DingtalkCardTarget{false, *origin->sender_id};
  }
  return std::nullopt;
}

ImInboundTurn inbound_message_turn(const connector::im::shared::ImInboundMessage& message,
                                   std::string conversation_id,
                                   std::vector<runtime::chat::ChatAttachmentRef> saved,
                                   const std::vector<std::string>& failed, std::shared_ptr<WebApiState> state,
                                   std::shared_ptr<connector::im::shared::ImConnector> connector,
                                   runtime::events::ImPlatform platform) {
  ImInboundTurn turn;
  turn.session_id = std::move(conversation_id);
  turn.external_conversation_key = message.chat_id;
  turn.sender_label = message.sender_name;
  turn.sender_id = message.sender_id;
  turn.turn_text = connector::im::shared::compose_im_turn_text(message.one_to_one, message.sender_name, message.text,
                                                       saved, failed);
  turn.attachments = std::move(saved);
  turn.state = std::move(state);
  turn.connector = std::move(connector);
  turn.platform = platform;
  return turn;
}

bool answers_busy_with_notice(runtime::events::ImPlatform platform) {
  return connector::im::shared::im_platform_descriptor(platform).answers_busy_with_notice;
}

async::Task<bool> im_conversation_running(std::shared_ptr<WebApiState> state, std::string session_id) {
  {
    auto running = channel_slots(*state).running_im_turns;
    auto guard = co_await running->mutex.lock();
    if (running->sessions.contains(session_id)) co_return true;
  }
  if (auto book = run_slots(*state).run_book) {
    auto view = co_await book->view(RunPeers{}, session_id);
    if (view.busy) co_return true;
  }
  co_return false;
}

async::Task<bool> im_conversation_occupied(std::shared_ptr<WebApiState> state, std::string session_id) {
  if (auto telegram = channel_slots(*state).telegram_turn_sessions) {
    auto guard = co_await telegram->lock.lock();
    if (telegram->sessions.contains(session_id)) co_return true;
  }
  co_return co_await im_conversation_running(std::move(state), std::move(session_id));
}

runtime::events::PendingItem im_pending_item(const ImInboundTurn& turn) {
  runtime::events::PendingItem item;
  item.id = "im-run-" + new_uuid_v4_text();
  item.source = pending_source_of(turn.platform);
  item.text = turn.turn_text;
  for (const auto& a : turn.attachments) {
    runtime::events::PendingAttachment p;
    p.id = a.id;
    p.file_path = a.file_path;
    p.mime = a.mime_type;
    p.size_bytes = a.file_size;
    p.compression_state = a.compression_state;
    item.attachments.push_back(std::move(p));
  }
  item.received_at = format_rfc3339(std::chrono::system_clock::now());
  if (turn.message_metadata) {
    const nlohmann::json::json_pointer pointer("/source/messageId");
    if (turn.message_metadata->contains(pointer) && turn.message_metadata->at(pointer).is_string())
      item.client_message_id = turn.message_metadata->at(pointer).get<std::string>();
  }
  item.message_metadata = turn.message_metadata;
  item.permission_mode = runtime::run::PermissionMode::Default;
  runtime::events::turn_origin::Im origin;
  origin.platform = turn.platform;
  origin.external_conversation_key = turn.external_conversation_key;
  origin.sender_id = turn.sender_id;
  origin.sender_label = turn.sender_label;
  item.origin = std::move(origin);
  runtime::events::output_binding::Im binding;
  binding.platform = turn.platform;
  binding.target = runtime::events::ImReplyTarget{turn.session_id, turn.external_conversation_key};
  binding.allow_streaming_reply = true;
  item.output_binding = std::move(binding);
  return item;
}

async::Task<void> send_im_notice(std::shared_ptr<im::shared::ImConnector> connector, runtime::events::ImReplyTarget target,
                                 std::string text, std::shared_ptr<ImFeedbackCards> cards) {
  if (cards && co_await cards->send_feedback_card(target.session_id, text)) co_return;
  if (!connector) co_return;
  // A local, not a temporary in the co_await (g++ 12 destroys such temporaries too early).
  im::shared::OutboundMessage notice = im::shared::outbound::Text{std::move(text)};
  (void)co_await connector->send(std::move(target), std::move(notice));
}

async::Task<void> note_telegram_preview(std::weak_ptr<WebApiState> weak, std::string session_id,
                                        std::optional<std::int64_t> message_id) {
  nlohmann::json value = message_id ? nlohmann::json{{"messageId", *message_id}} : nlohmann::json(nullptr);
  co_await note_in_flight_im_metadata(std::move(weak), std::move(session_id),
                                      connector::im::telegram::kTelegramPreviewKey, std::move(value));
}

async::Task<bool> telegram_answer_streamed(std::shared_ptr<WebApiState> state,
                                           std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                           std::string session_id) {
  // Locals, not co_awaits inside conditions (g++ 12 mishandles those temporaries).
  if (connector) {
    const bool streamed = co_await connector->telegram_reply_already_delivered(session_id);
    if (streamed) co_return true;
  }
  if (!state) co_return false;
  std::shared_ptr<im::shared::ImConnector> running =
      co_await running_connector(state, runtime::events::ImPlatform::Telegram);
  auto now = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(running);
  if (!now || now == connector) co_return false;
  const bool streamed = co_await now->telegram_reply_already_delivered(session_id);
  co_return streamed;
}

namespace {
// How long a turn's end waits for the connector to end the reply it streams; then the item stays on file.
constexpr std::chrono::seconds kStreamEndWait{60};
constexpr std::chrono::milliseconds kStreamEndPoll{50};
}  // namespace

async::Task<bool> telegram_stream_end(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                      std::string session_id) {
  std::shared_ptr<im::shared::ImConnector> running;
  if (state) running = co_await running_connector(state, runtime::events::ImPlatform::Telegram);
  auto now = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(running);
  const auto deadline = std::chrono::steady_clock::now() + kStreamEndWait;
  while (true) {
    bool ended = !connector || co_await connector->telegram_stream_ended(session_id);
    if (ended && now && now != connector) ended = co_await now->telegram_stream_ended(session_id);
    if (ended) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await async::sleep_for(kStreamEndPoll);
  }
}

async::Task<bool> suppressed_stream_end(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
                                        std::shared_ptr<im::shared::ImConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> set, std::string session_id) {
  if (!set) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + kStreamEndWait;
  while (true) {
    try {
      std::lock_guard lock(set->mutex);
      if (!set->streaming.contains(session_id)) co_return true;
    } catch (const std::system_error&) {
      co_return false;
    }
    // The channel that streamed stopped: nobody ends that stream now, the item stays for the next start.
    std::shared_ptr<im::shared::ImConnector> running = co_await running_connector(state, platform);
    if (running != connector) {
      try {
        std::lock_guard lock(set->mutex);
        set->streaming.erase(session_id);
      } catch (const std::system_error&) {
      }
      co_return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await async::sleep_for(kStreamEndPoll);
  }
}

bool telegram_preview_finished(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  auto it = metadata->find(connector::im::telegram::kTelegramPreviewKey);
  return it != metadata->end() && it->is_null();
}

std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata) {
  const nlohmann::json* id = noted_message_id(metadata, connector::im::telegram::kTelegramPreviewKey);
  if (!id || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

async::Task<void> note_whatsapp_placeholder(std::weak_ptr<WebApiState> weak, std::string session_id,
                                            std::string message_id) {
  nlohmann::json value{{"messageId", std::move(message_id)}};
  co_await note_in_flight_im_metadata(std::move(weak), std::move(session_id),
                                      connector::im::whatsapp::kWhatsappPlaceholderKey, std::move(value));
}

std::optional<std::string> whatsapp_placeholder_of(const std::optional<nlohmann::json>& metadata) {
  const nlohmann::json* id = noted_message_id(metadata, connector::im::whatsapp::kWhatsappPlaceholderKey);
  if (!id || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  return id->get<std::string>();
}

async::Task<void> tell_interrupted_im_item(std::weak_ptr<WebApiState> weak, runtime::events::PendingItem item) {
  const auto* binding = std::get_if<runtime::events::output_binding::Im>(&item.output_binding);
  if (!binding) co_return;
  const runtime::events::ImPlatform platform = binding->platform;
  const runtime::events::ImReplyTarget target = binding->target;
  // The stop came after the turn's preview was finished with its outcome, or as its notice went: the chat
  // has it, nothing is told.
  const bool outcome_went = item.message_metadata && item.message_metadata->is_object() &&
                           item.message_metadata->value(kImOutcomeSentKey, false);
  if (outcome_went ||
      (platform == runtime::events::ImPlatform::Telegram && telegram_preview_finished(item.message_metadata))) {
    if (auto state = weak.lock()) {
      std::vector<std::string> done{item.id};
      co_await settle_delivered(state, target.session_id, std::move(done));
    }
    TLOG_INFO(kTarget, "[web-api] interrupted item={} had its outcome in the chat already", item.id);
    co_return;
  }
  // The channels start beside the queue's restore: the notice waits for its connector, within a bound.
  constexpr int kChecks = 60;
  bool preview_failed = false;
  for (int check = 0; check < kChecks; ++check) {
    auto state = weak.lock();
    if (!state) co_return;
    auto connector = co_await running_connector(state, platform);
    // The notice holds the session like a turn, so that it never answers into a restored turn's card.
    auto running = channel_slots(*state).running_im_turns;
    bool claimed = false;
    if (connector) {
      auto guard = co_await running->mutex.lock();
      claimed = running->sessions.emplace(target.session_id, std::string()).second;
    }
    if (claimed) {
      im::shared::OutboundMessage notice = im::shared::outbound::Text{kImInterruptedNotice};
      // The preview (Telegram) or placeholder (WhatsApp) the lost turn left becomes the notice, so no fragment
      // of it stands in the chat.
      const std::optional<std::int64_t> preview =
          platform == runtime::events::ImPlatform::Telegram && !preview_failed ? telegram_preview_of(item.message_metadata)
                                                                        : std::nullopt;
      if (auto telegram = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(connector);
          telegram && preview) {
        co_await telegram->adopt_telegram_preview(target.session_id, *preview);
        notice = im::shared::outbound::AiCardChunk{kImInterruptedNotice, true};
      }
      const std::optional<std::string> placeholder = platform == runtime::events::ImPlatform::Whatsapp && !preview_failed
                                                         ? whatsapp_placeholder_of(item.message_metadata)
                                                         : std::nullopt;
      if (auto whatsapp = std::dynamic_pointer_cast<connector::im::whatsapp::WhatsappConnector>(connector);
          whatsapp && placeholder) {
        co_await whatsapp->adopt_placeholder(target.session_id, *placeholder);
        notice = im::shared::outbound::AiCardChunk{kImInterruptedNotice, true};
      }
      // DingTalk forgot the chat's webhook with the stop: the notice goes as the AI card a restored turn
      // would have answered in, addressed from the item's own metadata.
      if (platform == runtime::events::ImPlatform::Dingtalk) {
        (void)co_await adopt_dingtalk_route(connector, target.session_id, target.external_conversation_key,
                                            item.message_metadata);
        auto indicators = channel_slots(*state).indicators.at(platform);
        runtime::pending::PendingChatRequest request = runtime::pending::chat_request_for_item(target.session_id, item);
        // Each lost message is told in its own card: the card its batch answered in is the one of the
        // message it was made for.
        if (request.message_metadata && request.message_metadata->is_object())
          request.message_metadata->erase(kDingtalkCardKey);
        bool carded = false;
        if (indicators && dingtalk_card_target(request)) carded = co_await indicators->prepare_card(request);
        if (carded) notice = im::shared::outbound::AiCardChunk{kImInterruptedNotice, true};
      }
      // A notice that is a message of its own (not an edit of the lost turn's preview or placeholder, which
      // shows once however often it is made) is noted first: a stop between its send and the item leaving
      // the file must not tell the chat twice.
      const bool own_message = !std::holds_alternative<im::shared::outbound::AiCardChunk>(notice) ||
                               platform == runtime::events::ImPlatform::Dingtalk;
      auto queue = run_slots(*state).pending_queue;
      if (own_message && queue) {
        std::vector<std::string> noted{item.id};
        (void)co_await queue->note_in_flight_metadata(target.session_id, std::move(noted), kImOutcomeSentKey, true);
      }
      auto sent = co_await connector->send(target, std::move(notice));
      if (!sent && own_message && queue) {
        std::vector<std::string> noted{item.id};
        (void)co_await queue->note_in_flight_metadata(target.session_id, std::move(noted), kImOutcomeSentKey,
                                                      false);
      }
      // Told: the item leaves the file only now, so a stop before this tells the chat at the next start.
      if (sent) {
        std::vector<std::string> told{item.id};
        co_await settle_delivered(state, target.session_id, std::move(told));
      }
      co_await leave_running(running, target.session_id);
      // Restored messages behind the notice were turned away while it held the session: they go now.
      if (queue) queue->kick_pending_session_after_settle(target.session_id);
      if (sent) {
        TLOG_INFO(kTarget, "[web-api] told {} chat of interrupted item={} session={}",
                  im::shared::im_platform_display_name(platform), item.id, target.session_id);
        co_return;
      }
      TLOG_WARN(kTarget, "[web-api] interrupted-item notice failed item={}: {}", item.id, sent.error().display());
      // A preview the platform refused to edit (gone from the chat): the notice goes as a message of its own.
      // A channel still reconnecting after the restart has refused nothing: the preview is tried again.
      using FailureKind = im::shared::ConnectorError::Kind;
      const FailureKind failure = sent.error().kind;
      const bool refused = failure == FailureKind::Fatal || failure == FailureKind::NotSupported;
      if ((preview || placeholder) && refused) {
        preview_failed = true;
        continue;
      }
    }
    state.reset();
    co_await async::sleep_for(std::chrono::seconds(1));
  }
  TLOG_WARN(kTarget, "[web-api] gave up telling the chat of interrupted item={}", item.id);
  // Kept on file for the next start to tell; the chat's later messages go on meanwhile.
  if (auto state = weak.lock())
    if (auto queue = run_slots(*state).pending_queue) {
      std::vector<std::string> ids{item.id};
      co_await queue->park_pending_items(target.session_id, std::move(ids));
    }
}

async::Task<void> queue_im_message(ImInboundTurn turn) {
  if (!turn.feedback_cards) turn.feedback_cards = channel_slots(*turn.state).feedback_cards.at(turn.platform);
  runtime::events::PendingItem item = im_pending_item(turn);
  const runtime::events::PendingItem kept = item;
  const std::string item_id = item.id;
  const runtime::events::ImReplyTarget target{turn.session_id, turn.external_conversation_key};
  const bool busy_notice = answers_busy_with_notice(turn.platform);
  auto queue = run_slots(*turn.state).pending_queue;
  if (!queue) {
    TLOG_WARN(kTarget, "[web-api] failed to queue IM message: pending queue unavailable");
    co_return;
  }
  // A message the platform delivers again (a stop came between putting it on file and acknowledging it)
  // is still queued, put back from pending.json: it is acknowledged, not queued twice.
  if (item.client_message_id && !item.client_message_id->empty()) {
    if (queue->knows_client_message(turn.session_id, *item.client_message_id)) {
      TLOG_INFO(kTarget, "[web-api] IM message {} is queued already", *item.client_message_id);
      turn.receipt.confirm(true);
      co_return;
    }
  }
  auto tell_busy = [&]() -> async::Task<void> {
    std::string busy = kImBusyNotice;
    co_await send_im_notice(turn.connector, target, std::move(busy), turn.feedback_cards);
  };
  // Telegram and WhatsApp run nothing for an occupied conversation: the chat hears so, nothing is kept.
  if (busy_notice && co_await im_conversation_occupied(turn.state, turn.session_id)) {
    // On the transport's record before the notice goes, so that a stop after the chat was told cannot have
    // it served again.
    co_await im::shared::confirm_once_recorded(turn.receipt, false, im::shared::kInboundReceiptWait);
    co_await tell_busy();
    co_return;
  }
  runtime::pending::EnqueueResult outcome;
  try {
    outcome = co_await queue->enqueue_pending_item(turn.session_id, std::move(item));
  } catch (const std::exception& e) {
    TLOG_WARN(kTarget, "[web-api] failed to queue IM message: {}", e.what());
    co_return;
  }
  turn.receipt.confirm(static_cast<bool>(outcome));
  if (!outcome) {
    std::string refusal = kImNotQueuedPrefix + runtime::pending::enqueue_error_debug_text(outcome.error());
    co_await send_im_notice(turn.connector, target, std::move(refusal), turn.feedback_cards);
    co_return;
  }
  if (auto* now = std::get_if<runtime::pending::enqueue_outcome::DispatchNow>(&*outcome)) {
    auto ran = co_await run_im_turn(std::move(now->request), turn.state, turn.connector, turn.suppression);
    if (ran) co_return;
    const std::string why = runtime::pending::pending_dispatch_error_text(ran.error());
    const bool occupied = why == kImSessionActiveText || why == kConversationBusyText;
    if (!occupied) {
      TLOG_WARN(kTarget, "[web-api] direct IM dispatch failed session={}: {}", turn.session_id, why);
      co_return;
    }
    // Refused because the conversation's last turn had not let go yet: never a lost message.
    if (busy_notice) {
      queue->settle_pending_items(turn.session_id, {item_id});
      TLOG_INFO(kTarget, "[web-api] IM message for a busy session={} answered busy", turn.session_id);
      co_await tell_busy();
      co_return;
    }
    // Elsewhere it waits behind the turn in front like any other that came during a turn.
    std::vector<runtime::events::PendingItem> back{kept};
    co_await queue->return_to_queue(turn.session_id, std::move(back));
    std::string queued = kImQueuedNotice;
    co_await send_im_notice(turn.connector, target, std::move(queued), turn.feedback_cards);
    co_return;
  }
  if (std::holds_alternative<runtime::pending::enqueue_outcome::Queued>(*outcome)) {
    // Taken back out unless a drain took it already (then it runs and is answered).
    if (busy_notice) {
      if (co_await queue->remove_pending_item(turn.session_id, item_id)) {
        co_await im::shared::confirm_once_recorded(turn.receipt, true, im::shared::kInboundReceiptWait);
        co_await tell_busy();
      }
      co_return;
    }
    std::string queued = kImQueuedNotice;
    co_await send_im_notice(turn.connector, target, std::move(queued), turn.feedback_cards);
    co_return;
  }
  std::string awaiting = kImAwaitingConfirmationNotice;
  co_await send_im_notice(turn.connector, target, std::move(awaiting), turn.feedback_cards);
}

async::Task<runtime::pending::PendingDispatchStatus> dispatch_pending_request(std::weak_ptr<WebApiState> weak,
                                                                     runtime::pending::PendingChatRequest request) {
  auto state = weak.lock();
  if (!state) co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kServiceStoppedText)));
  const auto* binding = im_binding(request);
  if (!binding)
    co_return tl::unexpected(runtime::pending::PendingDispatchError(Error("request is not bound to an IM chat")));
  const runtime::events::ImPlatform platform = binding->platform;
  auto connector = co_await running_connector(state, platform);
  if (!connector)
    co_return tl::unexpected(runtime::pending::PendingDispatchError(
        Error(std::string(im::shared::im_platform_display_name(platform)) + " connector is not running")));
  // Only the DingTalk and WhatsApp connectors keep a suppression set.
  std::shared_ptr<ReplySuppressionSet> suppression;
  if (platform == runtime::events::ImPlatform::Dingtalk || platform == runtime::events::ImPlatform::Whatsapp)
    suppression = channel_slots(*state).suppression.at(platform);
  co_return co_await run_im_turn(std::move(request), std::move(state), std::move(connector),
                                 std::move(suppression));
}

namespace {

// A DingTalk answer whose card is gone (the channel restarted while the turn ran, a restored turn's card
// went with the old channel): a fresh card from the running channel, else the chat's webhook as text.
async::Task<bool> deliver_dingtalk_answer_again(std::shared_ptr<WebApiState> state,
                                                runtime::pending::PendingChatRequest request, runtime::events::ImReplyTarget target,
                                                std::string answer) {
  constexpr auto platform = runtime::events::ImPlatform::Dingtalk;
  auto connector = co_await running_connector(state, platform);
  if (!connector) {
    TLOG_WARN(kTarget, "[web-api] DingTalk answer lost, no running channel session={}", target.session_id);
    co_return false;
  }
  (void)co_await adopt_dingtalk_route(connector, target.session_id, target.external_conversation_key,
                                      request.message_metadata);
  auto indicators = channel_slots(*state).indicators.at(platform);
  bool carded = false;
  if (indicators && dingtalk_card_target(request)) carded = co_await indicators->prepare_card(request);
  if (carded) {
    im::shared::OutboundMessage chunk = im::shared::outbound::AiCardChunk{answer, true};
    auto in_card = co_await connector->send(target, std::move(chunk));
    if (in_card) co_return true;
  }
  if (unicode::trim(answer).empty()) co_return true;
  im::shared::OutboundMessage plain = im::shared::outbound::Markdown{std::move(answer)};
  auto sent = co_await connector->send(target, std::move(plain));
  if (!sent)
    TLOG_WARN(kTarget, "[web-api] DingTalk answer not delivered session={}: {}", target.session_id,
              sent.error().display());
  co_return static_cast<bool>(sent);
}

}  // namespace

async::Task<runtime::pending::PendingDispatchStatus> run_im_turn(runtime::pending::PendingChatRequest request,
                                                        std::shared_ptr<WebApiState> state,
                                                        std::shared_ptr<im::shared::ImConnector> connector,
                                                        std::shared_ptr<ReplySuppressionSet> suppression) {
  const std::string session_id = request.conversation_id;
  const auto* binding = im_binding(request);
  const runtime::events::ImReplyTarget target{session_id, binding ? binding->target.external_conversation_key : ""};
  auto running = channel_slots(*state).running_im_turns;

  // One IM turn per session, before the run road's own admission.
  {
    auto guard = co_await running->mutex.lock();
    if (running->sessions.contains(session_id)) {
      guard = {};
      release_queue_session(*state, session_id);
      co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kImSessionActiveText)));
    }
    running->sessions.emplace(session_id, origin_sender(request));
  }
  const std::vector<std::string> item_ids = im_turn_item_ids(request);
  const ImTurnItemsHold turn_items(channel_slots(*state).im_turn_items, session_id, item_ids);

  // A DingTalk turn put back at start answers into an AI card, or through the session webhook its message
  // came with: without either it never can.
  const bool is_dingtalk = binding && binding->platform == runtime::events::ImPlatform::Dingtalk;
  const bool restored = request.restored_turn;
  bool webhook_route = false;
  if (is_dingtalk && restored)
    webhook_route = co_await adopt_dingtalk_route(connector, session_id, target.external_conversation_key,
                                                  request.message_metadata);
  if (is_dingtalk && restored && !dingtalk_card_target(request) && !webhook_route) {
    co_await leave_running(running, session_id);
    release_queue_session(*state, session_id);
    co_return tl::unexpected(runtime::pending::PendingDispatchError(
        runtime::pending::PermanentPendingDispatchError{kRestoredWithoutCardTargetText}));
  }
  // The platform's indicators (and DingTalk's AI card), before the turn starts.
  std::shared_ptr<ImTurnIndicators> indicators;
  if (binding) indicators = channel_slots(*state).indicators.at(binding->platform);
  bool card_prepared = false;
  // The channel the card was made on: one started again while the turn ran streamed into a card of its own
  // under the same id, without what came before.
  std::shared_ptr<im::shared::ReplyManager> card_channel;
  if (indicators && is_dingtalk) {
    // On file before the card exists: a stop after this finishes that card, never leaves it streaming.
    nlohmann::json card{{"runId", dingtalk_card_run_of(request)}};
    co_await note_in_flight_im_metadata(state, session_id, kDingtalkCardKey, std::move(card));
    card_prepared = co_await indicators->prepare_card(request);
    if (card_prepared) card_channel = co_await dingtalk_reply_manager(state);
  }
  if (is_dingtalk && restored && !card_prepared && !webhook_route) {
    co_await leave_running(running, session_id);
    release_queue_session(*state, session_id);
    co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kRestoredCardFailedText)));
  }
  const runtime::pending::PendingChatRequest turn_request = request;
  if (indicators) co_await indicators->show(turn_request);
  // A DingTalk chat this start has had no message from yet (a turn put back from the queue) is followed
  // from the turn's first event, so its card streams the whole answer, not from whenever the chat writes.
  if (is_dingtalk && card_prepared)
    if (auto routes = agent_slots(*state).channel_subscribers.at(runtime::events::ImPlatform::Dingtalk))
      (void)routes->follow(session_id);
  // A Telegram turn put back at start streams into the preview its lost run left; any other begins with
  // nothing of an earlier turn (or notice) standing for its reply.
  bool telegram_preview = false;
  if (auto telegram = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(connector)) {
    // A chat this start has had no message from yet (a turn put back from the queue) is followed from the
    // turn's first event, not from whenever its next message comes: its stream reaches the chat whole.
    const auto chat_id = connector::im::telegram::parse_telegram_i64(target.external_conversation_key);
    const std::optional<connector::im::telegram::TelegramChatRoute> known = co_await telegram->chat_route(session_id);
    if (chat_id && !known) {
      const auto user_id = connector::im::telegram::parse_telegram_i64(origin_sender(turn_request));
      connector::im::telegram::TelegramChatRoute route{std::nullopt, *chat_id, user_id.value_or(*chat_id)};
      co_await telegram->set_chat_route(session_id, std::move(route));
    }
    if (auto routes = agent_slots(*state).channel_subscribers.at(runtime::events::ImPlatform::Telegram))
      (void)routes->follow(session_id);
    const std::optional<std::int64_t> preview =
        restored ? telegram_preview_of(turn_request.message_metadata) : std::nullopt;
    if (preview) {
      co_await telegram->adopt_telegram_preview(session_id, *preview);
      telegram_preview = true;
    } else {
      co_await telegram->reset_telegram_draft(session_id);
    }
    co_await telegram->forget_telegram_finished(session_id);
  }
  // A Telegram answer quotes the message it is for.
  auto telegram_quote = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(connector);
  if (telegram_quote) {
    std::optional<std::int64_t> quoted;
    if (const nlohmann::json* id = noted_message_id(turn_request.message_metadata, kTelegramReplyToKey);
        id && id->is_number_integer())
      quoted = id->get<std::int64_t>();
    co_await telegram_quote->set_turn_reply_target(session_id, quoted);
  }
  // A WhatsApp turn put back at start answers into the placeholder its lost run left.
  bool whatsapp_placeholder = false;
  if (restored)
    if (auto whatsapp = std::dynamic_pointer_cast<connector::im::whatsapp::WhatsappConnector>(connector))
      if (auto placeholder = whatsapp_placeholder_of(turn_request.message_metadata)) {
        co_await whatsapp->adopt_placeholder(session_id, *placeholder);
        whatsapp_placeholder = true;
      }

  // The run road admits, registers and starts the turn; a refusal there has freed the queue's session.
  RunRequest entry = RunRequest::im(std::move(request));
  auto started = co_await enter_run(state, std::move(entry));
  if (!started) {
    if (indicators) co_await indicators->clear(turn_request);
    if (telegram_quote) co_await telegram_quote->set_turn_reply_target(session_id, std::nullopt);
    co_await leave_running(running, session_id);
    const std::string text = started.error().message;
    if (text == kConversationBusyText) {
      TLOG_WARN(kTarget, "[web-api] failed to reserve queued IM turn: {}", text);
    } else {
      std::shared_ptr<ImFeedbackCards> cards;
      if (binding) cards = channel_slots(*state).feedback_cards.at(binding->platform);
      co_await send_im_notice(connector, target, text, std::move(cards));
      co_await settle_delivered(state, session_id, item_ids);
    }
    co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(text)));
  }
  RunOutcome outcome = co_await await_run_end(std::move(*started));
  if (indicators) co_await indicators->clear(turn_request);

  // The final answer (or the failure marker) to the chat.
  const agent_runtime::HeadlessTurnResult* answer = outcome.answer();
  bool delivered = true;
  if (outcome.failed()) {
    (void)take_suppressed(suppression, session_id);
    std::string error = outcome.failure_text() ? *outcome.failure_text()
                                               : (answer && answer->error ? *answer->error
                                                  : answer                ? answer->result
                                                                          : "");
    TLOG_WARN(kTarget, "[web-api] IM turn failed session={}: {}", session_id, error);
    im::shared::OutboundMessage failed = im::shared::outbound::AiCardFail{};
    auto told = co_await connector->send(target, std::move(failed));
    delivered = static_cast<bool>(told);
  } else if (answer) {
    // A session the connector streamed to gets nothing more, unless DingTalk had no card for it; its item
    // leaves the file once the connector has ended that stream.
    bool suppressed = take_suppressed(suppression, session_id) && !(is_dingtalk && !card_prepared);
    if (suppressed)
      delivered = co_await suppressed_stream_end(state, binding->platform, connector, suppression, session_id);
    // A Telegram answer the connector streamed (or gave up on, telling the chat) is not sent again.
    if (auto telegram = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(connector))
      if (!suppressed) {
        const bool streamed = co_await telegram_answer_streamed(state, telegram, session_id);
        suppressed = streamed;
        if (streamed) delivered = co_await telegram_stream_end(state, telegram, session_id);
      }
    std::optional<im::shared::OutboundMessage> final_answer;
    if (!suppressed && ((is_dingtalk && card_prepared) || whatsapp_placeholder || telegram_preview))
      final_answer = im::shared::outbound::AiCardChunk{answer->result, true};
    else if (!suppressed && !unicode::trim(answer->result).empty())
      final_answer = im::shared::outbound::Markdown{answer->result};
    if (final_answer) {
      // An answer of its own (not the end of the preview or card it streamed into) is noted first: a stop
      // before its item leaves the file must not add a failure notice to it.
      const bool own_message = std::holds_alternative<im::shared::outbound::Markdown>(*final_answer) ||
                               (is_dingtalk && card_prepared);
      if (own_message) co_await note_in_flight_im_metadata(state, session_id, kImOutcomeSentKey, true);
      auto sent = co_await connector->send(target, std::move(*final_answer));
      if (!sent && own_message) co_await note_in_flight_im_metadata(state, session_id, kImOutcomeSentKey, false);
      delivered = static_cast<bool>(sent);
      if (!sent && is_dingtalk)
        delivered = co_await deliver_dingtalk_answer_again(state, turn_request, target, answer->result);
    } else if (is_dingtalk && card_prepared) {
      std::shared_ptr<im::shared::ReplyManager> channel_now = co_await dingtalk_reply_manager(state);
      // The streamed card lost its start with the old channel: the whole answer finishes it.
      if (channel_now != card_channel)
        delivered = co_await deliver_dingtalk_answer_again(state, turn_request, target, answer->result);
    }
  }
  // The outcome reached the chat: its record leaves the file. One that did not stays, for the next start
  // to tell the chat.
  if (delivered) {
    co_await settle_delivered(state, session_id, item_ids);
  } else if (auto queue = run_slots(*state).pending_queue) {
    TLOG_WARN(kTarget, "[web-api] IM turn outcome not delivered session={}; kept on file", session_id);
    co_await queue->park_pending_items(session_id, item_ids);
  }

  // The session is free for the next IM turn; the road's run task has finished the run and scheduled the
  // drain, which is scheduled again now that this runner no longer holds the session.
  if (telegram_quote) co_await telegram_quote->set_turn_reply_target(session_id, std::nullopt);
  co_await leave_running(running, session_id);
  if (auto queue = run_slots(*state).pending_queue) {
    queue->reset_pending_retry_count(session_id);
    queue->schedule_pending_drain(session_id, runtime::pending::kPendingSettleDelay);
  }
  co_return runtime::pending::PendingDispatchStatus{};
}

async::Task<bool> resolve_pending_from_im_reply(std::shared_ptr<WebApiState> state,
                                                std::shared_ptr<im::shared::ImConnector> connector,
                                                std::string session_id, std::string external_key,
                                                std::string text,
                                                std::optional<std::string> group_sender_id) {
  auto session = co_await live_session(state, session_id);
  if (!session) co_return false;
  // In a group, only the member whose message started the waiting turn answers for it.
  if (group_sender_id) {
    auto running = channel_slots(*state).running_im_turns;
    auto guard = co_await running->mutex.lock();
    auto it = running->sessions.find(session_id);
    if (it == running->sessions.end() || it->second.empty() || it->second != *group_sender_id)
      co_return false;
  }
  std::shared_ptr<im::shared::PermissionReplyJudge> judge = make_reply_judge(*state);
  auto outcome = co_await im::shared::resolve_pending_reply(session, session_id, std::move(judge), std::move(text));
  if (!outcome.consumed) co_return false;
  if (outcome.reply) {
    runtime::events::ImReplyTarget target{session_id, std::move(external_key)};
    im::shared::OutboundMessage clarification = im::shared::outbound::Text{std::move(*outcome.reply)};
    auto sent = co_await connector->send(std::move(target), std::move(clarification));
    if (!sent)
      TLOG_WARN(kTarget, "[web-api] failed to send pending IM clarification session={}: {}", session_id,
                sent.error().display());
  }
  co_return true;
}

}  // namespace tarvo::web_api
