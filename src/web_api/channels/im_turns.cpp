#include "web_api/channels/im_turns.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agent_runtime/headless_turn.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/im_platform_list.h"
#include "connector/im/shared/inbound_receipt.h"
#include "connector/im/shared/pending_answer.h"
#include "connector/im/shared/permission_judge.h"
#include "connector/im/shared/platform_descriptor.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging.h"
#include "runtime/pending/pending_queue.h"
#include "storage/app_settings.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/forward_drain.h"
#include "web_api/channels/im_enqueued.h"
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
    running->connectors.erase(session_id);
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

// Each platform's hooks, put in by the channel list (set_im_turn_hooks).
struct TurnHooksTable {
  std::mutex mutex;
  std::map<runtime::events::ImPlatform, ImTurnHooks> hooks;  // guarded by `mutex`
};
TurnHooksTable& turn_hooks_table() {
  static TurnHooksTable table;
  return table;
}

// The platform's hooks; empty ones for a platform that put in none.
ImTurnHooks turn_hooks(runtime::events::ImPlatform platform) {
  TurnHooksTable& table = turn_hooks_table();
  std::lock_guard lock(table.mutex);
  auto it = table.hooks.find(platform);
  return it == table.hooks.end() ? ImTurnHooks{} : it->second;
}

// The turn's platform part; the road's own way for a platform without one (or a request bound to no chat).
std::unique_ptr<ImTurnPart> turn_part(const runtime::events::output_binding::Im* binding,
                                      std::shared_ptr<im::shared::ImConnector> connector,
                                      std::string session_id) {
  if (binding)
    if (ImTurnHooks hooks = turn_hooks(binding->platform); hooks.make_turn_part)
      return hooks.make_turn_part(std::move(connector), std::move(session_id));
  return std::make_unique<ImTurnPart>();
}

// The judge of one reply: the account's gateway and its settings, with the API key decrypted.
std::shared_ptr<im::shared::PermissionReplyJudge> make_reply_judge(const WebApiState& state) {
  auto gateway = std::make_shared<llm::LlmGateway>();
  // The account whose chats the reply answers: the judge's call never goes under the next one's key.
  // Its key and its settings come from one handle of that account, taken once: never one account's key with
  // the other's settings, and no key once that account has left.
  const auto& users = core(state).user_storage;
  std::shared_ptr<const storage::AccountHandle> owner = users ? users->account_handle() : nullptr;
  if (const auto& auth = core(state).boot.auth) {
    gateway->auth = owner ? llm::account_session_keys(auth, owner->key().tenant_id, owner->key().user_id,
                                                      owner->leaving())
                          : llm::auth_session_keys(auth);
  }
  auto store = owner && owner->file_store() ? owner->file_store() : active_store(state);
  auto key = core(state).boot.master_key;
  auto settings = [store, key] {
    if (!store) return storage::default_app_settings();
    return storage::load_settings_decrypted(store->root(), key);
  };
  return std::make_shared<im::shared::LlmPermissionJudge>(std::move(gateway), std::move(settings));
}

}  // namespace

const runtime::events::output_binding::Im* im_binding(const runtime::pending::PendingChatRequest& request) {
  return std::get_if<runtime::events::output_binding::Im>(&request.output_binding);
}

async::Task<std::optional<runtime::pending::PendingDispatchError>> ImTurnPart::prepare(
    std::shared_ptr<WebApiState>, std::shared_ptr<ImTurnIndicators>, runtime::pending::PendingChatRequest) {
  co_return std::nullopt;
}
async::Task<void> ImTurnPart::begin(std::shared_ptr<WebApiState>, runtime::pending::PendingChatRequest) {
  co_return;
}
async::Task<void> ImTurnPart::end() { co_return; }
bool ImTurnPart::keeps_streamed(bool connector_streamed) const { return connector_streamed; }
async::Task<bool> ImTurnPart::stream_kept_its_channel(std::shared_ptr<WebApiState>) { co_return true; }
async::Task<std::optional<bool>> ImTurnPart::streamed_itself(std::shared_ptr<WebApiState>) {
  co_return std::nullopt;
}
async::Task<bool> ImTurnPart::connection_lost(std::shared_ptr<WebApiState>) { co_return false; }
bool ImTurnPart::answers_in_card() const { return false; }
async::Task<void> ImTurnPart::before_card_answer(std::shared_ptr<WebApiState>, std::string) { co_return; }
bool ImTurnPart::answer_names_its_message() const { return false; }
async::Task<std::optional<bool>> ImTurnPart::deliver_again(std::shared_ptr<WebApiState>,
                                                           runtime::pending::PendingChatRequest,
                                                           runtime::events::ImReplyTarget, std::string,
                                                           bool) {
  co_return std::nullopt;
}

std::chrono::milliseconds im_retry_wait(int attempt) {
  using std::chrono::milliseconds;
  if (attempt < 0) attempt = 0;
  if (attempt >= 4) return milliseconds(10'000);
  return milliseconds(1'000) * (1 << attempt);
}

std::chrono::system_clock::time_point im_answer_matters_until(const runtime::events::PendingItem& item) {
  auto received = parse_rfc3339(item.received_at);
  const UtcTime from = received ? *received : std::chrono::system_clock::now();
  return from + kImAnswerMattersFor;
}

ImAnswerWaiting::ImAnswerWaiting(const WebApiState& state, runtime::events::ImPlatform platform)
    : count_(channel_slots(state).answers_waiting.at(platform)) {
  count_->fetch_add(1);
}

ImAnswerWaiting::~ImAnswerWaiting() { count_->fetch_sub(1); }

void set_im_turn_hooks(runtime::events::ImPlatform platform, ImTurnHooks hooks) {
  TurnHooksTable& table = turn_hooks_table();
  std::lock_guard lock(table.mutex);
  table.hooks[platform] = std::move(hooks);
}

std::shared_ptr<ImTurnIndicators> im_turn_indicators(const WebApiState& state,
                                                     runtime::events::ImPlatform platform) {
  ChannelSlots& slots = channel_slots(state);
  std::lock_guard lock(slots.made_mutex);
  std::shared_ptr<ImTurnIndicators>& made = slots.indicators.at(platform);
  if (!made)
    if (ImTurnHooks hooks = turn_hooks(platform); hooks.make_indicators) made = hooks.make_indicators(state);
  return made;
}

std::shared_ptr<ImFeedbackCards> im_feedback_cards(const WebApiState& state,
                                                   runtime::events::ImPlatform platform) {
  ChannelSlots& slots = channel_slots(state);
  std::lock_guard lock(slots.made_mutex);
  std::shared_ptr<ImFeedbackCards>& made = slots.feedback_cards.at(platform);
  if (!made)
    if (ImTurnHooks hooks = turn_hooks(platform); hooks.make_feedback_cards)
      made = hooks.make_feedback_cards(state);
  return made;
}

namespace {

async::Task<void> note_on_items(std::shared_ptr<WebApiState> state, std::string session_id,
                                std::vector<std::string> ids, std::string key, nlohmann::json value,
                                bool with_owner) {
  auto queue = run_slots(*state).pending_queue;
  if (ids.empty() || !queue) co_return;
  // One preview for several messages: after a stop it may become the notice of one of them only.
  if (with_owner && ids.size() > 1 && value.is_object()) value[kImLeftoverOwnerKey] = ids.back();
  (void)co_await queue->note_in_flight_metadata(std::move(session_id), std::move(ids), std::move(key),
                                                std::move(value));
}

async::Task<void> note_in_flight(std::weak_ptr<WebApiState> weak, std::string session_id, std::string key,
                                 nlohmann::json value, bool with_owner) {
  auto state = weak.lock();
  if (!state) co_return;
  std::vector<std::string> ids = channel_slots(*state).im_turn_items->of(session_id);
  co_await note_on_items(std::move(state), std::move(session_id), std::move(ids), std::move(key),
                         std::move(value), with_owner);
}

}  // namespace

async::Task<void> note_in_flight_im_metadata(std::weak_ptr<WebApiState> weak, std::string session_id,
                                             std::string key, nlohmann::json value) {
  co_await note_in_flight(std::move(weak), std::move(session_id), std::move(key), std::move(value), false);
}

async::Task<void> note_in_flight_im_leftover(std::weak_ptr<WebApiState> weak, std::string session_id,
                                             std::string key, nlohmann::json value) {
  co_await note_in_flight(std::move(weak), std::move(session_id), std::move(key), std::move(value), true);
}

async::Task<void> note_im_items_leftover(std::weak_ptr<WebApiState> weak, std::string session_id,
                                         std::vector<std::string> item_ids, std::string key,
                                         nlohmann::json value) {
  auto state = weak.lock();
  if (!state) co_return;
  co_await note_on_items(std::move(state), std::move(session_id), std::move(item_ids), std::move(key),
                         std::move(value), true);
}

const nlohmann::json* noted_message_id(const std::optional<nlohmann::json>& metadata, const char* key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_object()) return nullptr;
  auto id = it->find("messageId");
  if (id == it->end()) return nullptr;
  return &*id;
}

namespace {

// Whether what a turn noted (an object) is `item_id`'s: it names no owner, or names this item.
bool noted_for_item(const nlohmann::json& noted, const std::string& item_id) {
  auto owner = noted.find(kImLeftoverOwnerKey);
  return owner == noted.end() || !owner->is_string() || owner->get<std::string>() == item_id;
}

}  // namespace

const nlohmann::json* own_noted_message_id(const std::optional<nlohmann::json>& metadata, const char* key,
                                           const std::string& item_id) {
  const nlohmann::json* id = noted_message_id(metadata, key);
  if (!id) return nullptr;
  return noted_for_item(metadata->at(key), item_id) ? id : nullptr;
}

async::Task<void> note_in_flight_im_finish(std::weak_ptr<WebApiState> weak, std::string session_id,
                                           std::string text) {
  const im::shared::DeliveryRecord finish{im::shared::DeliveryKind::Finish, {}, {},
                                          im::shared::DeliveryState::Open, std::move(text)};
  co_await note_in_flight(std::move(weak), std::move(session_id), im::shared::delivery_note_key(finish.kind),
                          im::shared::delivery_json(finish), true);
}

std::string im_keyed_send_key(std::string_view kind, std::string_view item_id) {
  std::string key(kind);
  key += ':';
  key += item_id;
  return key;
}

std::optional<NotedStreamedAnswer> noted_streamed_answer(const std::optional<nlohmann::json>& metadata,
                                                         const std::string& item_id) {
  // The record of the finish that puts the whole answer into the card or placeholder the answer streamed
  // into, on file before it went: whatever the platform answered, the chat is never told to send again.
  if (auto finish = im::shared::delivery_of(metadata, im::shared::DeliveryKind::Finish);
      finish && !finish->text.empty())
    return NotedStreamedAnswer{
        finish->text, noted_for_item(metadata->at(im::shared::delivery_note_key(finish->kind)), item_id)};
  return std::nullopt;
}

ImOldNotesUpgrade im_ledger_from_old_notes(const std::optional<nlohmann::json>& metadata) {
  namespace shared = im::shared;
  ImOldNotesUpgrade upgrade;
  if (!metadata || !metadata->is_object()) return upgrade;
  // The streamed answer becomes the text of the message's finish record (a finish the platform's road put
  // on record keeps its kind, id and state; one that carries a text already is newer than the note).
  if (auto it = metadata->find(kImStreamedAnswerKey); it != metadata->end()) {
    upgrade.dropped.emplace_back(kImStreamedAnswerKey);
    const nlohmann::json* text = it->is_object() && it->contains("text") ? &it->at("text") : nullptr;
    auto finish = shared::delivery_of(metadata, shared::DeliveryKind::Finish);
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty() &&
        (!finish || finish->text.empty())) {
      shared::DeliveryRecord record =
          finish ? *finish
                 : shared::DeliveryRecord{shared::DeliveryKind::Finish, {}, {}, shared::DeliveryState::Open, {}};
      record.text = text->get<std::string>();
      nlohmann::json value = shared::delivery_json(record);
      if (auto owner = it->find(kImLeftoverOwnerKey); owner != it->end() && owner->is_string())
        value[kImLeftoverOwnerKey] = *owner;
      upgrade.records.emplace_back(shared::delivery_note_key(record.kind), std::move(value));
    }
  }
  // The keyed answer becomes the message's text record, open: its send's answer was never read.
  if (auto it = metadata->find(kImKeyedAnswerKey); it != metadata->end()) {
    upgrade.dropped.emplace_back(kImKeyedAnswerKey);
    const bool readable = it->is_object() && it->contains("text") && it->at("text").is_string() &&
                          it->contains("key") && it->at("key").is_string() &&
                          !it->at("key").get_ref<const std::string&>().empty();
    if (readable && !shared::delivery_of(metadata, shared::DeliveryKind::Text) &&
        !shared::delivery_of(metadata, shared::DeliveryKind::Notice)) {
      const shared::DeliveryRecord record{shared::DeliveryKind::Text, it->at("key").get<std::string>(), {},
                                          shared::DeliveryState::Open, it->at("text").get<std::string>()};
      upgrade.records.emplace_back(shared::delivery_note_key(record.kind), shared::delivery_json(record));
    }
  }
  return upgrade;
}

std::optional<nlohmann::json> im_restored_metadata(const runtime::events::PendingItem& item) {
  const auto* binding = std::get_if<runtime::events::output_binding::Im>(&item.output_binding);
  if (!binding) return std::nullopt;
  ImOldNotesUpgrade upgrade = im_ledger_from_old_notes(item.message_metadata);
  if (const ImTurnHooks hooks = turn_hooks(binding->platform); hooks.old_notes)
    hooks.old_notes(item.message_metadata, upgrade);
  if (upgrade.empty()) return std::nullopt;
  TLOG_INFO(kTarget, "[web-api] notes of an earlier version on item={} put on its delivery records", item.id);
  return with_old_notes_upgraded(item.message_metadata, upgrade);
}

std::optional<nlohmann::json> with_old_notes_upgraded(std::optional<nlohmann::json> metadata,
                                                      const ImOldNotesUpgrade& upgrade) {
  if (upgrade.empty()) return metadata;
  if (!metadata || !metadata->is_object()) metadata = nlohmann::json::object();
  for (const auto& [key, value] : upgrade.records) (*metadata)[key] = value;
  for (const auto& key : upgrade.dropped) metadata->erase(key);
  return metadata;
}

async::Task<bool> suppressed_stream_end(std::shared_ptr<WebApiState> state,
                                        runtime::events::ImPlatform platform,
                                        std::shared_ptr<im::shared::ImConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> set, std::string session_id) {
  if (!set) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + kImStreamEndWait;
  while (true) {
    try {
      std::lock_guard lock(set->mutex);
      if (!set->streaming.contains(session_id)) co_return set->refused.erase(session_id) == 0;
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
    co_await async::sleep_for(kImStreamEndPoll);
  }
}

namespace {

// A send's record on file with the message it is for (each of `ids`), before the caller goes on: written
// before the send goes and again once the platform's answer completed it.
async::Task<void> put_on_record(std::shared_ptr<WebApiState> state, std::string session_id,
                                std::vector<std::string> ids, im::shared::DeliveryRecord record) {
  auto queue = run_slots(*state).pending_queue;
  if (!queue || ids.empty()) co_return;
  (void)co_await queue->note_in_flight_metadata(std::move(session_id), std::move(ids),
                                                im::shared::delivery_note_key(record.kind),
                                                im::shared::delivery_json(record));
}

// The record as the platform's answer leaves it: taken (or the connector's own notice told the chat in its
// place), refused for good, or none when the answer took nothing and was no final word (it stays open, and
// a start tells the chat).
std::optional<im::shared::DeliveryRecord> completed_by(const im::shared::DeliveryRecord& record,
                                                       const im::shared::ConnectorResult<void>& sent) {
  if (sent || sent.error().chat_told) return im::shared::taken(record);
  if (sent.error().chat_refuses) return im::shared::refused(record);
  return std::nullopt;
}

// Sends one message of its own under its record: on file open before it goes, completed from the answer.
async::Task<im::shared::ConnectorResult<void>> send_on_record(std::shared_ptr<WebApiState> state,
                                                              std::shared_ptr<im::shared::ImConnector> connector,
                                                              runtime::events::ImReplyTarget target,
                                                              std::vector<std::string> ids,
                                                              im::shared::DeliveryRecord record,
                                                              im::shared::OutboundMessage message) {
  const std::string session_id = target.session_id;
  co_await put_on_record(state, session_id, ids, record);
  auto sent = co_await connector->send(std::move(target), std::move(message));
  if (auto done = completed_by(record, sent)) co_await put_on_record(state, session_id, ids, std::move(*done));
  co_return sent;
}

}  // namespace

// Awaited, so that a crash right after does not tell the chat again.
async::Task<void> settle_delivered(std::shared_ptr<WebApiState> state, std::string session_id,
                                   std::vector<std::string> item_ids) {
  if (item_ids.empty()) co_return;
  if (auto queue = run_slots(*state).pending_queue)
    co_await queue->settle_pending_items_on_file(std::move(session_id), std::move(item_ids));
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
  turn.turn_text = connector::im::shared::compose_im_turn_text(message.one_to_one, message.sender_name,
                                                               message.text, saved, failed);
  // The platform's id of the message: one it hands out again (after a restart, a reconnect, a cursor it
  // had not confirmed) is recognised by it and not run twice.
  if (!message.message_id.empty())
    turn.message_metadata = nlohmann::json{
        {"source", {{"platform", std::string(platform.id())}, {"messageId", message.message_id}}}};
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

async::Task<bool> im_turn_runs_elsewhere(std::shared_ptr<RunningImTurns> running, std::string session_id,
                                         const im::shared::ImConnector* connector) {
  if (!running) co_return false;
  auto guard = co_await running->mutex.lock();
  auto owner = running->connectors.find(session_id);
  co_return owner != running->connectors.end() && owner->second != connector;
}

async::Task<bool> im_turn_under_way(std::shared_ptr<WebApiState> state, std::string session_id) {
  for (runtime::events::ImPlatform platform : im::shared::im_platforms())
    if (ImTurnHooks hooks = turn_hooks(platform); hooks.holds_session) {
      const bool held = co_await hooks.holds_session(state, session_id);
      if (held) co_return true;
    }
  {
    auto running = channel_slots(*state).running_im_turns;
    auto guard = co_await running->mutex.lock();
    // A notice that holds the session names no connector.
    if (running->sessions.contains(session_id) && running->connectors.contains(session_id)) co_return true;
  }
  if (auto book = run_slots(*state).run_book) {
    auto view = co_await book->view(RunPeers{}, session_id);
    if (view.busy) co_return true;
  }
  co_return false;
}

async::Task<bool> im_conversation_occupied(std::shared_ptr<WebApiState> state, std::string session_id) {
  for (runtime::events::ImPlatform platform : im::shared::im_platforms())
    if (ImTurnHooks hooks = turn_hooks(platform); hooks.holds_session) {
      const bool held = co_await hooks.holds_session(state, session_id);
      if (held) co_return true;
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
  binding.target = runtime::events::ImReplyTarget{turn.session_id, turn.external_conversation_key,
                                                  turn.reply_to_message_id};
  binding.allow_streaming_reply = true;
  item.output_binding = std::move(binding);
  return item;
}

std::string im_not_queued_text(const runtime::pending::EnqueueError& error) {
  struct Reason {
    std::string operator()(const runtime::pending::enqueue_error::QueueFull&) const {
      return kImQueueFullReason;
    }
    std::string operator()(const runtime::pending::enqueue_error::SessionArchived&) const {
      return kImSessionArchivedReason;
    }
    std::string operator()(const runtime::pending::enqueue_error::SessionDeleted&) const {
      return kImSessionDeletedReason;
    }
    std::string operator()(const runtime::pending::enqueue_error::LookupFailed& failed) const {
      return runtime::pending::enqueue_error_debug_text(failed);
    }
  };
  return std::string(kImNotQueuedPrefix) + std::visit(Reason{}, error);
}

async::Task<bool> send_im_notice(std::shared_ptr<im::shared::ImConnector> connector,
                                 runtime::events::ImReplyTarget target, std::string text,
                                 std::shared_ptr<ImFeedbackCards> cards,
                                 im::shared::ImConnector::SendCommit commit) {
  if (cards && co_await cards->send_feedback_card(target.session_id, text)) co_return true;
  if (!connector) co_return false;
  // A local, not a temporary in the co_await (g++ 12 destroys such temporaries too early).
  im::shared::OutboundMessage notice = im::shared::outbound::Text{std::move(text)};
  // Two statements, not a conditional of two awaits: g++ 12 destroys the result of such a conditional twice.
  im::shared::ConnectorResult<void> sent;
  if (commit)
    sent = co_await connector->send_with_commit(std::move(target), std::move(notice), std::move(commit));
  else
    sent = co_await connector->send(std::move(target), std::move(notice));
  co_return told_in_chat(sent);
}

namespace {

// A busy notice its platform did not take for now: tried again through the channel that runs, with growing
// waits while the message matters; the message leaves the file once the platform answered it.
async::Task<void> tell_busy_again(std::weak_ptr<WebApiState> weak, runtime::events::ImPlatform platform,
                                  runtime::events::ImReplyTarget target, std::string item_id,
                                  im::shared::DeliveryRecord record, UtcTime matters_until) {
  std::optional<ImAnswerWaiting> waiting;
  for (int attempt = 0; std::chrono::system_clock::now() < matters_until; ++attempt) {
    co_await async::sleep_for(im_retry_wait(attempt));
    auto state = weak.lock();
    if (!state) co_return;
    if (!waiting) waiting.emplace(*state, platform);
    auto connector = co_await running_connector(state, platform);
    if (!connector) continue;
    im::shared::OutboundMessage notice = im::shared::outbound::Text{record.text, record.key};
    auto sent = co_await connector->send(target, std::move(notice));
    if (refused_for_now(sent)) continue;
    if (!told_in_chat(sent))
      TLOG_WARN(kTarget, "[web-api] busy notice refused item={} session={}; not run: {}", item_id,
                target.session_id, sent.error().display());
    if (auto queue = run_slots(*state).pending_queue) {
      std::vector<std::string> ids{item_id};
      co_await queue->settle_answered_items_on_file(target.session_id, std::move(ids));
    }
    co_return;
  }
  TLOG_WARN(kTarget, "[web-api] busy notice of item={} still not taken; told at the next start", item_id);
}

}  // namespace

async::Task<void> answer_busy_on_file(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<im::shared::ImConnector> connector,
                                      runtime::events::ImReplyTarget target, std::string item_id,
                                      bool handed_out, std::optional<im::shared::InboundReceipt> receipt,
                                      std::shared_ptr<ImFeedbackCards> cards) {
  const std::string session_id = target.session_id;
  auto queue = run_slots(*state).pending_queue;
  const bool held = queue && co_await queue->park_answered_item(session_id, item_id, handed_out);
  if (queue && handed_out) queue->release_pending_session(session_id);
  if (receipt)
    co_await im::shared::confirm_once_recorded(std::move(*receipt), true, im::shared::kInboundReceiptWait);
  if (queue && !held) co_return;
  TLOG_INFO(kTarget, "[web-api] message item={} for busy session={} answered busy", item_id, session_id);
  // The notice's delivery is on the message before it goes, and the message counted as answered with it,
  // so that no start runs a message that may already read busy in its chat (never a busy notice and an
  // answer for one message). It leaves the file, its record with it, once the platform has answered the
  // send. A stop before then leaves the record open: the next start tells the chat again (under the same
  // key where the platform shows one message per key), never runs it.
  if (queue && connector && !cards) {
    const runtime::events::ImPlatform platform = connector->platform();
    const ImTurnHooks hooks = turn_hooks(platform);
    im::shared::DeliveryRecord record{im::shared::DeliveryKind::Notice,
                                      hooks.sends_keyed ? im_keyed_send_key("busy", item_id) : std::string(),
                                      {},
                                      im::shared::DeliveryState::Open,
                                      kImBusyNotice};
    std::vector<std::string> ids{item_id};
    (void)co_await queue->note_in_flight_metadata(session_id, ids,
                                                  im::shared::delivery_note_key(record.kind),
                                                  im::shared::delivery_json(record));
    co_await queue->note_answered_items_sent(session_id, ids, true);
    im::shared::OutboundMessage notice = im::shared::outbound::Text{record.text, record.key};
    im::shared::ConnectorResult<void> sent = co_await connector->send(target, std::move(notice));
    if (refused_for_now(sent)) {
      // Not taken for now (its platform down, its channel going): it goes again through the channel that
      // runs, in a task of its own, as long as the message matters; still open meanwhile for a start.
      TLOG_WARN(kTarget, "[web-api] busy notice not taken item={} session={}; tried again: {}", item_id,
                session_id, sent.error().display());
      auto executor = co_await boost::asio::this_coro::executor;
      std::weak_ptr<WebApiState> weak = state;
      channel_slots(*state).turn_tasks->spawn(
          executor, tell_busy_again(weak, platform, target, item_id, std::move(record),
                                    std::chrono::system_clock::now() + kImAnswerMattersFor));
      co_return;
    }
    if (!told_in_chat(sent))
      TLOG_WARN(kTarget, "[web-api] busy notice refused item={} session={}; not run: {}", item_id, session_id,
                sent.error().display());
    co_await queue->settle_answered_items_on_file(session_id, std::move(ids));
    co_return;
  }
  im::shared::ImConnector::SendCommit commit;
  if (queue && connector)
    commit = [queue, session_id, item_id]() -> async::Task<void> {
      std::vector<std::string> ids{item_id};
      co_await queue->note_answered_items_sent(session_id, std::move(ids), true);
    };
  const bool told = co_await send_im_notice(std::move(connector), std::move(target), kImBusyNotice,
                                            std::move(cards), std::move(commit));
  if (!queue) co_return;
  if (!told)
    TLOG_WARN(kTarget, "[web-api] busy notice refused item={} session={}; not run", item_id, session_id);
  std::vector<std::string> ids{item_id};
  co_await queue->settle_answered_items_on_file(session_id, std::move(ids));
}

namespace {

// A message answered busy whose notice's record a stop left open: settled from the record alone, never run.
// The notice goes again (under its key where the platform shows one message per key; else told twice rather
// than never) through the channel that runs; kept on file after a bound.
async::Task<void> settle_open_busy_notice(std::weak_ptr<WebApiState> weak, runtime::events::ImPlatform platform,
                                          runtime::events::ImReplyTarget target,
                                          runtime::events::PendingItem item, im::shared::DeliveryRecord record) {
  const im::shared::DeliveryTraits traits = im::shared::im_platform_descriptor(platform).delivery;
  const im::shared::Settlement settlement = im::shared::settle_record(record, traits);
  if (settlement == im::shared::Settlement::Settled || settlement == im::shared::Settlement::Nothing) {
    if (auto state = weak.lock()) {
      std::vector<std::string> done{item.id};
      co_await settle_delivered(state, target.session_id, std::move(done));
    }
    co_return;
  }
  // Tried again with growing waits while the platform refuses for now, as long as the message matters.
  const auto matters_until = im_answer_matters_until(item);
  std::optional<ImAnswerWaiting> waiting;
  for (int attempt = 0; std::chrono::system_clock::now() < matters_until; ++attempt) {
    auto state = weak.lock();
    if (!state) co_return;
    if (!waiting) waiting.emplace(*state, platform);
    if (auto connector = co_await running_connector(state, platform)) {
      std::string key = settlement == im::shared::Settlement::SendAgainUnderKey ? record.key : std::string();
      im::shared::OutboundMessage notice = im::shared::outbound::Text{record.text, std::move(key)};
      auto sent = co_await connector->send(target, std::move(notice));
      const bool unanswered = refused_for_now(sent);
      if (!unanswered) {
        std::vector<std::string> done{item.id};
        co_await settle_delivered(state, target.session_id, std::move(done));
        TLOG_INFO(kTarget, "[web-api] busy notice of item={} told again after a stop; not run", item.id);
        co_return;
      }
    }
    state.reset();
    co_await async::sleep_for(im_retry_wait(attempt));
  }
  TLOG_WARN(kTarget, "[web-api] busy notice of item={} could not be told again; kept on file", item.id);
  if (auto state = weak.lock())
    if (auto queue = run_slots(*state).pending_queue) {
      std::vector<std::string> ids{item.id};
      co_await queue->park_pending_items(target.session_id, std::move(ids));
    }
}

}  // namespace

namespace {

// An answer whose send under its key a stop left unanswered: it goes again under the same key.
struct KeyedAnswer {
  std::string text;
  std::string key;
};

// What a message's ledger says its interrupted item needs at a start.
struct LedgerVerdict {
  // The chat has the outcome (a completed record says so), or will never have one (refused for good).
  bool settled = false;
  // A notice that went as a message of its own, whose answer a stop lost: it goes again as such (under its
  // key where the chat shows one message per key), unless what the lost turn left takes it in place.
  std::optional<im::shared::DeliveryRecord> again;
  // The answer whose answer a stop lost, to go again under its key.
  std::optional<KeyedAnswer> keyed;
};

LedgerVerdict read_ledger(const runtime::events::PendingItem& item, runtime::events::ImPlatform platform) {
  namespace shared = im::shared;
  const shared::DeliveryTraits traits = shared::im_platform_descriptor(platform).delivery;
  LedgerVerdict verdict;
  // The stream's finish the platform took: the answer stands in the chat.
  if (const auto finish = shared::delivery_of(item.message_metadata, shared::DeliveryKind::Finish);
      finish && shared::counts_as_told(*finish)) {
    verdict.settled = true;
    return verdict;
  }
  const auto notice = shared::delivery_of(item.message_metadata, shared::DeliveryKind::Notice);
  const auto text = shared::delivery_of(item.message_metadata, shared::DeliveryKind::Text);
  // The latest try is the notice (it goes only for an answer that is not known to be in the chat).
  if (const auto& last = notice ? notice : text) {
    switch (shared::settle_record(*last, traits)) {
      case shared::Settlement::Settled:
      case shared::Settlement::Nothing:
        verdict.settled = true;
        return verdict;
      case shared::Settlement::SendAgainUnderKey:
        if (last->kind == shared::DeliveryKind::Text)
          verdict.keyed = KeyedAnswer{last->text, last->key};
        else
          verdict.again = *last;
        return verdict;
      case shared::Settlement::FinishInPlace:
      case shared::Settlement::Tell:
        // The answer's send was lost where nothing tells whether it went: the chat is told (twice at worst).
        if (last->kind == shared::DeliveryKind::Notice) verdict.again = *last;
        return verdict;
    }
  }
  return verdict;
}

}  // namespace

async::Task<void> tell_interrupted_im_item(std::weak_ptr<WebApiState> weak,
                                           runtime::events::PendingItem item) {
  const auto* binding = std::get_if<runtime::events::output_binding::Im>(&item.output_binding);
  if (!binding) co_return;
  const runtime::events::ImPlatform platform = binding->platform;
  const runtime::events::ImReplyTarget target = binding->target;
  const ImTurnHooks hooks = turn_hooks(platform);
  // Noted by an earlier version once the outcome reached the chat (and still by a busy notice): nothing is
  // told.
  const bool outcome_went = item.message_metadata && item.message_metadata->is_object() &&
                            item.message_metadata->value(kImOutcomeSentKey, false);
  // The whole answer had streamed into the chat when the stop came: the chat is never told to send again,
  // and a batch's other messages are answered by it.
  std::optional<NotedStreamedAnswer> answer = noted_streamed_answer(item.message_metadata, item.id);
  // Its turn lost its channel (not the program): the chat hears that, once the channel runs again.
  const bool channel_left = item.message_metadata && item.message_metadata->is_object() &&
                            item.message_metadata->value(kImChannelLeftKey, false);
  // Its outcome was refused for now while the program ran: the chat hears the answer, or that it failed.
  const bool held_back = item.message_metadata && item.message_metadata->is_object() &&
                         item.message_metadata->value(kImHeldBackKey, false);
  const char* notice_text = channel_left ? kImChannelLeftNotice
                            : held_back  ? kImTurnFailedNotice
                                         : kImInterruptedNotice;
  // A busy notice whose answer the stop lost: settled from its record, never run.
  if (auto notice = im::shared::delivery_of(item.message_metadata, im::shared::DeliveryKind::Notice);
      outcome_went && notice) {
    co_await settle_open_busy_notice(weak, platform, target, std::move(item), std::move(*notice));
    co_return;
  }
  // The records of what went as messages of their own: the answer and the notice, settled from them alone.
  LedgerVerdict ledger = read_ledger(item, platform);
  const std::optional<KeyedAnswer>& keyed = ledger.keyed;
  auto outcome_in_chat = [&] {
    return outcome_went || ledger.settled ||
           (hooks.outcome_in_chat && hooks.outcome_in_chat(item.message_metadata)) ||
           (answer && !answer->own);
  };
  if (outcome_in_chat()) {
    if (auto state = weak.lock()) {
      std::vector<std::string> done{item.id};
      co_await settle_delivered(state, target.session_id, std::move(done));
    }
    TLOG_INFO(kTarget, "[web-api] interrupted item={} had its outcome in the chat already", item.id);
    co_return;
  }
  // The channels start beside the queue's restore: the notice waits for its connector, and a send its
  // platform refuses for now (down, 5xx, rate limited) goes again with growing waits, as long as the message
  // matters; an item whose channel was switched off waits for it as long.
  const auto matters_until = im_answer_matters_until(item);
  std::optional<ImAnswerWaiting> waiting;
  bool preview_failed = false;
  int attempt = 0;
  while (std::chrono::system_clock::now() < matters_until) {
    auto state = weak.lock();
    if (!state) co_return;
    if (!waiting) waiting.emplace(*state, platform);
    // Whether this round's send went to the platform and was not taken: the next wait grows.
    bool tried = false;
    auto connector = co_await running_connector(state, platform);
    // The notice holds the session like a turn, so that it never answers into a restored turn's card.
    auto running = channel_slots(*state).running_im_turns;
    bool claimed = false;
    if (connector) {
      auto guard = co_await running->mutex.lock();
      claimed = running->sessions.emplace(target.session_id, std::string()).second;
    }
    // A turn of the platform's own runner holds the session (the chat wrote again as the channel came
    // back): the notice waits for it, never sharing that turn's preview or card, and the wait is not counted.
    if (claimed && hooks.holds_session) {
      const bool held = co_await hooks.holds_session(state, target.session_id);
      if (held) {
        co_await leave_running(running, target.session_id);
        claimed = false;
      }
    }
    if (claimed) {
      // The item as it stands now: a send of the lost turn still on its way when the turn handed the item
      // over (its channel switched off) has had the platform's answer since, and its record says what the
      // chat shows.
      if (auto queue = run_slots(*state).pending_queue)
        if (auto held = queue->item_held(target.session_id, item.id)) {
          item.message_metadata = std::move(held->message_metadata);
          ledger = read_ledger(item, platform);
          answer = noted_streamed_answer(item.message_metadata, item.id);
        }
      if (outcome_in_chat()) {
        co_await leave_running(running, target.session_id);
        std::vector<std::string> done{item.id};
        co_await settle_delivered(state, target.session_id, std::move(done));
        if (auto queue = run_slots(*state).pending_queue)
          queue->kick_pending_session_after_settle(target.session_id);
        TLOG_INFO(kTarget, "[web-api] interrupted item={} had its outcome in the chat already", item.id);
        co_return;
      }
      // What the lost turn left in the chat (a preview, a placeholder, a card to address) becomes the notice,
      // so no fragment of it stands in the chat (the turn part also makes the chat known to a connector
      // that never saw it); else a notice that went as a message of its own goes again so.
      ImInterruptedNotice made;
      if (hooks.interrupted_notice)
        made = co_await hooks.interrupted_notice(state, connector, target, item, preview_failed);
      if (made.try_later) {
        co_await leave_running(running, target.session_id);
        if (attempt % 30 == 0)
          TLOG_WARN(kTarget, "[web-api] interrupted item={} waits for its platform (try {})", item.id,
                    attempt + 1);
        state.reset();
        co_await async::sleep_for(im_retry_wait(attempt++));
        continue;
      }
      // None: what streamed stands in the chat and nothing addresses its card again, so nothing more goes.
      std::optional<im::shared::OutboundMessage> notice;
      // The record of a notice or answer that goes as a message of its own (an edit of the lost turn's
      // preview, placeholder or card shows once however often it is made, and has none here).
      std::optional<im::shared::DeliveryRecord> record;
      const std::string notice_key = hooks.sends_keyed ? im_keyed_send_key("notice", item.id) : "";
      if (ledger.again && !made.in_card) {
        record = *ledger.again;
        record->state = im::shared::DeliveryState::Open;
        notice = im::shared::outbound::Text{record->text, record->key};
      } else if (made.in_card) {
        // The lost turn's card or placeholder is finished with its streamed answer again, in place of the
        // notice: the platform may have taken the first finish already, and it shows the same answer.
        notice = im::shared::outbound::AiCardChunk{made.text ? *made.text
                                                   : answer  ? answer->text
                                                   : keyed   ? keyed->text
                                                             : notice_text,
                                                   true};
      } else if (keyed) {
        // The answer again under its key, which the chat shows once, whether or not the first reached it.
        record = im::shared::DeliveryRecord{im::shared::DeliveryKind::Text, keyed->key, {},
                                            im::shared::DeliveryState::Open, keyed->text};
        notice = im::shared::outbound::Markdown{keyed->text, keyed->key};
      } else if (made.text) {
        // The platform's records give the text (the answer whose card can no longer be finished).
        record = im::shared::DeliveryRecord{im::shared::DeliveryKind::Text, {}, {}, im::shared::DeliveryState::Open,
                                            *made.text};
        notice = im::shared::outbound::Markdown{*made.text};
      } else if (!answer) {
        // Under its key where the platform takes one: a stop before this notice's answer was read sends it
        // again at the next start, and the chat shows it once.
        record = im::shared::DeliveryRecord{im::shared::DeliveryKind::Notice, notice_key, {},
                                            im::shared::DeliveryState::Open, notice_text};
        notice = im::shared::outbound::Text{notice_text, notice_key};
      } else if (preview_failed || channel_left || held_back || made.leftover_gone) {
        // Its placeholder or card is gone from the chat, or the channel that streamed it no longer runs: the
        // answer goes as a message of its own (under its key where the platform takes one).
        const std::string key = hooks.sends_keyed ? im_keyed_send_key("answer", item.id) : "";
        record = im::shared::DeliveryRecord{im::shared::DeliveryKind::Text, key, {},
                                            im::shared::DeliveryState::Open, answer->text};
        notice = im::shared::outbound::Markdown{answer->text, key};
      }
      auto queue = run_slots(*state).pending_queue;
      im::shared::ConnectorResult<void> sent;
      if (notice && record) {
        std::vector<std::string> ids{item.id};
        sent = co_await send_on_record(state, connector, target, std::move(ids), std::move(*record),
                                       std::move(*notice));
      } else if (notice) {
        sent = co_await connector->send(target, std::move(*notice));
      }
      const bool told = told_in_chat(sent);
      // The session is free before the item leaves the file: a chat that writes again as soon as it reads
      // the notice is never turned away busy by its tail.
      co_await leave_running(running, target.session_id);
      // Told: the item leaves the file only now, so a stop before this tells the chat at the next start.
      if (told) {
        std::vector<std::string> settled{item.id};
        co_await settle_delivered(state, target.session_id, std::move(settled));
      }
      // Restored messages behind the notice were turned away while it held the session: they go now.
      if (queue) queue->kick_pending_session_after_settle(target.session_id);
      if (told) {
        TLOG_INFO(kTarget, "[web-api] told {} chat of interrupted item={} session={}",
                  im::shared::im_platform_display_name(platform), item.id, target.session_id);
        co_return;
      }
      // Said once, then now and then while the platform stays down.
      if (attempt % 30 == 0)
        TLOG_WARN(kTarget, "[web-api] interrupted-item notice failed item={} (try {}): {}", item.id,
                  attempt + 1, sent.error().display());
      tried = true;
      // A preview the platform refused to edit (gone from the chat): the notice goes as a message of its own.
      // A channel still reconnecting after the restart has refused nothing: the preview is tried again.
      using FailureKind = im::shared::ConnectorError::Kind;
      const FailureKind failure = sent.error().kind;
      const bool refused = failure == FailureKind::Fatal || failure == FailureKind::NotSupported ||
                           sent.error().message_refused;
      if (made.leftover && refused) {
        preview_failed = true;
        continue;
      }
      // The platform refused the notice itself: sent again it is refused again.
      if (sent.error().message_refused) break;
    }
    state.reset();
    co_await async::sleep_for(tried ? im_retry_wait(attempt++) : std::chrono::milliseconds(1'000));
  }
  TLOG_WARN(kTarget, "[web-api] gave up telling the chat of interrupted item={}", item.id);
  // Kept on file for the next start to tell; the chat's later messages go on meanwhile.
  if (auto state = weak.lock())
    if (auto queue = run_slots(*state).pending_queue) {
      std::vector<std::string> ids{item.id};
      co_await queue->park_pending_items(target.session_id, std::move(ids));
    }
}

async::Task<bool> channel_still_runs(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
                                     std::shared_ptr<im::shared::ImConnector> connector) {
  std::shared_ptr<im::shared::ImConnector> running = co_await running_connector(std::move(state), platform);
  co_return running&& running == connector;
}

namespace {

// The items of a turn whose outcome did not reach the chat, handed to a teller that runs now: noted with
// `mark` (what the teller tells) and the turn's answer, parked, and told through the channel that runs.
async::Task<void> hand_over_turn(std::shared_ptr<WebApiState> state, std::string session_id,
                                 std::vector<std::string> item_ids, std::optional<std::string> answer,
                                 std::string mark) {
  auto queue = run_slots(*state).pending_queue;
  if (!queue || item_ids.empty()) co_return;
  std::vector<runtime::events::PendingItem> items;
  for (auto& item : queue->in_flight_items(session_id))
    if (std::find(item_ids.begin(), item_ids.end(), item.id) != item_ids.end())
      items.push_back(std::move(item));
  // The answer the teller gives is the text of the finish on record (on the items themselves: the turn no
  // longer holds them for the records of what streams). A finish the platform's road put on record keeps its
  // kind, id and state, and one that carries its text already keeps that.
  if (answer && !unicode::trim(*answer).empty() && !items.empty()) {
    const auto finish = im::shared::delivery_of(items.back().message_metadata, im::shared::DeliveryKind::Finish);
    if (!finish || finish->text.empty()) {
      im::shared::DeliveryRecord record =
          finish ? *finish
                 : im::shared::DeliveryRecord{im::shared::DeliveryKind::Finish, {}, {},
                                              im::shared::DeliveryState::Open, {}};
      record.text = *answer;
      std::string key = im::shared::delivery_note_key(record.kind);
      nlohmann::json value = im::shared::delivery_json(record);
      co_await note_im_items_leftover(state, session_id, item_ids, std::move(key), std::move(value));
    }
  }
  (void)co_await queue->note_in_flight_metadata(session_id, item_ids, std::move(mark), true);
  // As they are on file now, with the finish's record and the mark.
  items.clear();
  for (auto& item : queue->in_flight_items(session_id))
    if (std::find(item_ids.begin(), item_ids.end(), item.id) != item_ids.end())
      items.push_back(std::move(item));
  co_await queue->park_pending_items(session_id, item_ids);
  // With the channels' turns, so that the server's stop ends a teller still waiting for its channel.
  auto executor = co_await boost::asio::this_coro::executor;
  std::weak_ptr<WebApiState> weak = state;
  for (auto& item : items)
    channel_slots(*state).turn_tasks->spawn(executor, tell_interrupted_im_item(weak, std::move(item)));
}

}  // namespace

async::Task<void> hand_over_left_turn(std::shared_ptr<WebApiState> state, std::string session_id,
                                      std::vector<std::string> item_ids, std::optional<std::string> answer) {
  TLOG_WARN(kTarget, "[web-api] IM turn lost its channel session={}; told once the channel runs", session_id);
  co_await hand_over_turn(std::move(state), std::move(session_id), std::move(item_ids), std::move(answer),
                          kImChannelLeftKey);
}

async::Task<void> hand_over_held_back_turn(std::shared_ptr<WebApiState> state, std::string session_id,
                                           std::vector<std::string> item_ids,
                                           std::optional<std::string> answer) {
  TLOG_WARN(kTarget,
            "[web-api] IM turn outcome not taken for now session={}; told once the platform takes it",
            session_id);
  co_await hand_over_turn(std::move(state), std::move(session_id), std::move(item_ids), std::move(answer),
                          kImHeldBackKey);
}

async::Task<void> queue_im_message(ImInboundTurn turn) {
  if (!turn.feedback_cards) turn.feedback_cards = im_feedback_cards(*turn.state, turn.platform);
  runtime::events::PendingItem item = im_pending_item(turn);
  const runtime::events::PendingItem kept = item;
  const std::string item_id = item.id;
  const runtime::events::ImReplyTarget target{turn.session_id, turn.external_conversation_key,
                                              turn.reply_to_message_id};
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
  auto stopping = [&turn] { return turn.channel_stopping && turn.channel_stopping->load(); };
  // A platform that answers busy runs nothing for an occupied conversation: the chat hears so. The message
  // is queued all the same and kept on file until the notice went (answer_busy_on_file).
  const bool occupied = busy_notice && !stopping() && co_await im_turn_under_way(turn.state, turn.session_id);
  runtime::pending::EnqueueResult outcome;
  bool cut_off = false;
  try {
    outcome = co_await queue->enqueue_pending_item(turn.session_id, std::move(item));
  } catch (const std::exception& e) {
    TLOG_WARN(kTarget, "[web-api] failed to queue IM message: {}", e.what());
    cut_off = true;
  }
  if (cut_off) {
    // Cut off midway, the message may be on file all the same: one handed out to this road goes back to the
    // queue, whose drain runs it under its item (else nothing would run it before the next start, and the
    // conversation's later messages would wait behind it). One not on file stays unacknowledged, for the
    // platform to hand out again.
    const EnqueuedAs held = held_after_cut_enqueue(*queue, turn.session_id, item_id);
    if (held != EnqueuedAs::NotOnFile) turn.receipt.confirm(true);
    if (held == EnqueuedAs::HandedOut) {
      queue->release_pending_session(turn.session_id);
      std::vector<runtime::events::PendingItem> back{kept};
      co_await queue->return_to_queue(turn.session_id, std::move(back));
    }
    co_return;
  }
  turn.receipt.confirm(static_cast<bool>(outcome));
  if (!outcome) {
    TLOG_WARN(kTarget, "[web-api] IM message not queued session={}: {}", turn.session_id,
              runtime::pending::enqueue_error_debug_text(outcome.error()));
    co_await send_im_notice(turn.connector, target, im_not_queued_text(outcome.error()), turn.feedback_cards);
    co_return;
  }
  auto* now = std::get_if<runtime::pending::enqueue_outcome::DispatchNow>(&*outcome);
  if (stopping()) {
    // Its channel is going: on file it waits for the next start (whose connector takes the queue's drain).
    TLOG_INFO(kTarget, "[web-api] IM message for session={} waits for its channel's next start", turn.session_id);
    if (now) {
      std::vector<runtime::events::PendingItem> back{kept};
      co_await queue->return_to_queue(turn.session_id, std::move(back));
    }
    co_return;
  }
  if (now && occupied) {
    co_await answer_busy_on_file(turn.state, turn.connector, target, item_id, true, turn.receipt,
                                 turn.feedback_cards);
    co_return;
  }
  if (now) {
    auto ran = co_await run_im_turn(std::move(now->request), turn.state, turn.connector, turn.suppression);
    if (ran) co_return;
    const std::string why = runtime::pending::pending_dispatch_error_text(ran.error());
    const bool refused_busy = why == kImSessionActiveText || why == kConversationBusyText;
    if (!refused_busy) {
      TLOG_WARN(kTarget, "[web-api] direct IM dispatch failed session={}: {}", turn.session_id, why);
      co_return;
    }
    // Refused because the conversation's last turn had not let go yet: never a lost message. Only a turn
    // that runs makes the chat busy; a notice of a lost turn that holds the session (just after a start)
    // does not, and the message waits behind it.
    if (busy_notice && co_await im_turn_under_way(turn.state, turn.session_id)) {
      co_await answer_busy_on_file(turn.state, turn.connector, target, item_id, true, turn.receipt,
                                   turn.feedback_cards);
      co_return;
    }
    if (busy_notice) {
      std::vector<runtime::events::PendingItem> back{kept};
      co_await queue->return_to_queue(turn.session_id, std::move(back));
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
    // Taken back out unless a drain took it already (then it runs and is answered). Queued behind messages
    // that no turn runs yet (put back at a start), it waits for them and is answered in its turn.
    if (busy_notice) {
      if (co_await im_turn_under_way(turn.state, turn.session_id))
        co_await answer_busy_on_file(turn.state, turn.connector, target, item_id, false, turn.receipt,
                                     turn.feedback_cards);
      co_return;
    }
    std::string queued = kImQueuedNotice;
    co_await send_im_notice(turn.connector, target, std::move(queued), turn.feedback_cards);
    co_return;
  }
  std::string awaiting = kImAwaitingConfirmationNotice;
  co_await send_im_notice(turn.connector, target, std::move(awaiting), turn.feedback_cards);
}

async::Task<runtime::pending::PendingDispatchStatus> dispatch_pending_request(
    std::weak_ptr<WebApiState> weak, runtime::pending::PendingChatRequest request) {
  auto state = weak.lock();
  if (!state) co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(kServiceStoppedText)));
  const auto* binding = im_binding(request);
  if (!binding)
    co_return tl::unexpected(
        runtime::pending::PendingDispatchError(Error("request is not bound to an IM chat")));
  const runtime::events::ImPlatform platform = binding->platform;
  auto connector = co_await running_connector(state, platform);
  if (!connector)
    co_return tl::unexpected(runtime::pending::PendingDispatchError(
        Error(std::string(im::shared::im_platform_display_name(platform)) + " connector is not running")));
  // Only the platforms whose hooks say so hand the turn their connector's suppression set.
  std::shared_ptr<ReplySuppressionSet> suppression;
  if (turn_hooks(platform).dispatch_with_suppression)
    suppression = channel_slots(*state).suppression.at(platform);
  co_return co_await run_im_turn(std::move(request), std::move(state), std::move(connector),
                                 std::move(suppression));
}

namespace {

// Whether a send that failed may go again as it was: the platform's answer refused it or it never left, or it
// goes under a key the chat shows one message per. One the platform may have taken where nothing tells what
// it took (no key, no read-back) must not: sent again it could show twice, so the chat is told instead.
bool may_send_again(const im::shared::ConnectorError& error, const im::shared::DeliveryRecord& record,
                    runtime::events::ImPlatform platform) {
  if (error.outcome != im::shared::ConnectorError::Outcome::MayHaveTaken) return true;
  if (record.kind == im::shared::DeliveryKind::Notice) return true;  // telling again is what is left
  return !record.key.empty() && im::shared::im_platform_descriptor(platform).delivery.dedupes_by_key;
}

// The notice told in place of an answer whose send may have been taken: on record as the message's notice,
// under the message's notice key where the platform takes keys.
std::pair<im::shared::DeliveryRecord, im::shared::OutboundMessage> notice_in_place_of(
    runtime::events::ImPlatform platform, const std::vector<std::string>& ids) {
  const std::string key =
      turn_hooks(platform).sends_keyed && !ids.empty() ? im_keyed_send_key("notice", ids.front()) : std::string();
  im::shared::DeliveryRecord record{im::shared::DeliveryKind::Notice, key, {}, im::shared::DeliveryState::Open,
                                    kImTurnFailedNotice};
  im::shared::OutboundMessage message = im::shared::outbound::Text{kImTurnFailedNotice, key};
  return {std::move(record), std::move(message)};
}

// An answer of its own that the platform held back for now (busy, too fast) while its channel runs: no start
// may come to settle it, so it goes again under the same record once the platform takes sends. The item is
// already kept on file: a stop meanwhile leaves the record open for the next start, as before. A try the
// platform may have taken, where sent again it could show twice, is followed by the notice instead.
async::Task<void> send_held_answer_again(std::weak_ptr<WebApiState> weak, runtime::events::ImPlatform platform,
                                         runtime::events::ImReplyTarget target, std::vector<std::string> ids,
                                         im::shared::DeliveryRecord record, im::shared::OutboundMessage message) {
  const auto matters_until = std::chrono::system_clock::now() + kImAnswerMattersFor;
  std::optional<ImAnswerWaiting> waiting;
  for (int attempt = 0; std::chrono::system_clock::now() < matters_until; ++attempt) {
    co_await async::sleep_for(im_retry_wait(attempt));
    auto state = weak.lock();
    if (!state) co_return;
    if (!waiting) waiting.emplace(*state, platform);
    auto connector = co_await running_connector(state, platform);
    if (!connector) continue;
    auto sent = co_await send_on_record(state, connector, target, ids, record, message);
    if (!told_in_chat(sent) && !may_send_again(sent.error(), record, platform)) {
      std::tie(record, message) = notice_in_place_of(platform, ids);
      continue;
    }
    if (told_in_chat(sent)) {
      co_await settle_delivered(state, target.session_id, ids);
      TLOG_INFO(kTarget, "[web-api] held-back IM answer went session={}", target.session_id);
      co_return;
    }
    // A final word (or none the channel can read): the next start settles it from its record.
    if (!refused_for_now(sent)) {
      TLOG_WARN(kTarget, "[web-api] held-back IM answer refused session={}; kept on file: {}", target.session_id,
                sent.error().display());
      co_return;
    }
  }
  TLOG_WARN(kTarget, "[web-api] held-back IM answer still refused session={}; kept on file", target.session_id);
}

}  // namespace

async::Task<runtime::pending::PendingDispatchStatus> run_im_turn(
    runtime::pending::PendingChatRequest request, std::shared_ptr<WebApiState> state,
    std::shared_ptr<im::shared::ImConnector> connector, std::shared_ptr<ReplySuppressionSet> suppression) {
  const std::string session_id = request.conversation_id;
  const auto* binding = im_binding(request);
  const runtime::events::ImReplyTarget target{session_id,
                                              binding ? binding->target.external_conversation_key : ""};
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
    running->connectors[session_id] = connector.get();
  }
  const std::vector<std::string> item_ids = im_turn_item_ids(request);
  ImTurnItemsHold turn_items(channel_slots(*state).im_turn_items, session_id, item_ids);

  // The platform's part of the turn and its indicators, ready before the turn starts.
  std::unique_ptr<ImTurnPart> part = turn_part(binding, connector, session_id);
  std::shared_ptr<ImTurnIndicators> indicators;
  if (binding) indicators = im_turn_indicators(*state, binding->platform);
  if (auto refused = co_await part->prepare(state, indicators, request)) {
    co_await leave_running(running, session_id);
    release_queue_session(*state, session_id);
    co_return tl::unexpected(std::move(*refused));
  }
  const runtime::pending::PendingChatRequest turn_request = request;
  // Whether the turn runs on its channel's connector; one that does not (the channel was switched as its
  // message came in) has left the channel from its start.
  const bool on_channel = binding && co_await channel_still_runs(state, binding->platform, connector);
  if (indicators) co_await indicators->show(turn_request);
  co_await part->begin(state, turn_request);

  // The run road admits, registers and starts the turn; a refusal there has freed the queue's session.
  RunRequest entry = RunRequest::im(std::move(request));
  auto started = co_await enter_run(state, std::move(entry));
  if (!started) {
    if (indicators) co_await indicators->clear(turn_request);
    co_await part->end();
    co_await leave_running(running, session_id);
    const std::string text = started.error().message;
    if (text == kConversationBusyText) {
      TLOG_WARN(kTarget, "[web-api] failed to reserve queued IM turn: {}", text);
    } else {
      TLOG_WARN(kTarget, "[web-api] IM turn not started session={}: {}", session_id, text);
      std::shared_ptr<ImFeedbackCards> cards;
      if (binding) cards = im_feedback_cards(*state, binding->platform);
      if (cards || !binding) {
        co_await send_im_notice(connector, target, kImTurnFailedNotice, std::move(cards));
        co_await settle_delivered(state, session_id, item_ids);
      } else {
        // The notice is the message's outcome: on record before it goes, completed from the platform's
        // answer, and the message leaves the file only once that answer told the chat. A stop before the
        // answer was read leaves the record open, and the next start tells the chat from it (under the same
        // key where the platform shows one message per key). One the platform held back goes again while
        // the channel runs.
        auto [record, notice] = notice_in_place_of(binding->platform, item_ids);
        auto sent = co_await send_on_record(state, connector, target, item_ids, record, notice);
        if (told_in_chat(sent)) {
          co_await settle_delivered(state, session_id, item_ids);
        } else if (auto queue = run_slots(*state).pending_queue) {
          TLOG_WARN(kTarget, "[web-api] IM turn-failed notice not taken session={}; kept on file: {}", session_id,
                    sent.error().display());
          co_await queue->park_pending_items(session_id, item_ids);
          if (refused_for_now(sent)) {
            auto executor = co_await boost::asio::this_coro::executor;
            std::weak_ptr<WebApiState> weak = state;
            channel_slots(*state).turn_tasks->spawn(
                executor, send_held_answer_again(weak, binding->platform, target, item_ids, std::move(record),
                                                 std::move(notice)));
          }
        }
      }
    }
    co_return tl::unexpected(runtime::pending::PendingDispatchError(Error(text)));
  }
  RunOutcome outcome = co_await await_run_end(std::move(*started));
  if (indicators) co_await indicators->clear(turn_request);

  // The final answer (or the failure marker) to the chat.
  const agent_runtime::HeadlessTurnResult* answer = outcome.answer();
  bool delivered = true;
  // The answer's own message the platform refused for now, to go again while the channel runs.
  struct HeldAnswer {
    runtime::events::ImReplyTarget target;
    im::shared::DeliveryRecord record;
    im::shared::OutboundMessage message;
  };
  std::optional<HeldAnswer> held_answer;
  // The answer's own message failed where the platform may have taken it, on a platform where a second
  // would show: the chat is told instead of being sent it again.
  bool answer_may_show = false;
  // The channel was switched off, started again or re-configured while the turn ran: the connector the
  // message came in on answers nothing any more, whichever runs now does.
  const bool left_before = on_channel && !co_await channel_still_runs(state, binding->platform, connector);
  // What the run streamed may still wait in the forwarding loop of the turn's channel (behind another chat's
  // slow card update): the chat is judged once that loop has handled the run's end. A channel that left the
  // turn is not waited for: the one that runs now never saw the stream's start.
  if (!left_before && binding && turn_hooks(binding->platform).drains_forwarding) {
    std::optional<async::Sender<HostEvent>> events;
    if (auto routes = agent_slots(*state).channel_subscribers.at(binding->platform))
      events = routes->sender_for(session_id);
    auto wanted = [state, platform = binding->platform, connector]() -> async::Task<bool> {
      co_return co_await channel_still_runs(state, platform, connector);
    };
    if (events) (void)co_await drain_im_forwarding(std::move(*events), session_id, std::move(wanted));
  }
  if (left_before) {
    // Unless the connector that left had finished streaming the answer into the chat: it stands there. A
    // stream the channel started again ended holds only its tail.
    delivered = false;
    const bool kept_channel = co_await part->stream_kept_its_channel(state);
    if (suppression && kept_channel && !outcome.failed() && answer &&
        part->keeps_streamed(take_suppressed(suppression, session_id))) {
      try {
        std::lock_guard lock(suppression->mutex);
        delivered =
            !suppression->streaming.contains(session_id) && suppression->refused.erase(session_id) == 0;
      } catch (const std::system_error&) {
      }
    }
  } else if (outcome.failed()) {
    const bool streamed = part->keeps_streamed(take_suppressed(suppression, session_id));
    std::string error = outcome.failure_text() ? *outcome.failure_text()
                                               : (answer && answer->error ? *answer->error
                                                  : answer                ? answer->result
                                                                          : "");
    TLOG_WARN(kTarget, "[web-api] IM turn failed session={}: {}", session_id, error);
    im::shared::OutboundMessage failed = im::shared::outbound::AiCardFail{};
    // Where nothing of a reply streams in the chat, the marker is a message of its own, on record as the
    // message's notice: a stop before the platform's answer was read leaves it open and the next start tells
    // the chat; one after finds it told. Elsewhere it closes what streamed, which the turn part settles.
    // Where the platform takes a key (Feishu's uuid), the marker that may go as a text is on record under the
    // message's notice key too: a start after a stop sends it again under that key (shown once), whether it
    // went as a text or into the card.
    const im::shared::ImConnectorCapabilities can = connector->capabilities();
    const bool keyed = binding && turn_hooks(binding->platform).sends_keyed && !item_ids.empty();
    const bool streams = can.streams_into_cards || can.streams_by_editing;
    im::shared::ConnectorResult<void> told;
    // The marker's record where it is completed only once the whole failure is known to show (its text taken,
    // and what streamed closed): until then a start sends it again under its key.
    std::optional<im::shared::DeliveryRecord> keyed_marker;
    if (!streams) {
      const std::string key = keyed ? im_keyed_send_key("notice", item_ids.front()) : std::string();
      im::shared::DeliveryRecord marker{
          im::shared::DeliveryKind::Notice, key, {}, im::shared::DeliveryState::Open, kImTurnFailedNotice};
      failed = im::shared::outbound::AiCardFail{key};
      told = co_await send_on_record(state, connector, target, item_ids, std::move(marker), std::move(failed));
    } else if (keyed) {
      keyed_marker = im::shared::DeliveryRecord{im::shared::DeliveryKind::Notice,
                                                im_keyed_send_key("notice", item_ids.front()),
                                                {},
                                                im::shared::DeliveryState::Open,
                                                kImTurnFailedNotice};
      co_await put_on_record(state, session_id, item_ids, *keyed_marker);
      failed = im::shared::outbound::AiCardFail{keyed_marker->key};
      told = co_await connector->send(target, std::move(failed));
    } else {
      told = co_await connector->send(target, std::move(failed));
    }
    delivered = told_in_chat(told);
    // The run's failure also ends the reply the connector streamed (its forwarding closes it as failed);
    // a close the platform refused leaves that reply streaming in the chat, whatever the marker's send
    // said (it finds nothing left to close), so the item stays on file.
    if (streamed) {
      const bool ended =
          co_await suppressed_stream_end(state, binding->platform, connector, suppression, session_id);
      delivered = delivered && ended;
    }
    if (keyed_marker && delivered)
      co_await put_on_record(state, session_id, item_ids, im::shared::taken(*keyed_marker));
  } else if (answer) {
    // A session whose answer the connector streamed gets nothing more; its item leaves the file once the
    // connector has ended that stream.
    bool suppressed = part->keeps_streamed(take_suppressed(suppression, session_id));
    if (suppressed) {
      delivered =
          co_await suppressed_stream_end(state, binding->platform, connector, suppression, session_id);
    } else if (auto streamed = co_await part->streamed_itself(state)) {
      suppressed = true;
      delivered = *streamed;
    }
    // The answer's own target where the platform replies through each message's address.
    const auto* kept_binding = im_binding(turn_request);
    const runtime::events::ImReplyTarget answer_target =
        kept_binding && part->answer_names_its_message() ? kept_binding->target : target;
    std::optional<im::shared::OutboundMessage> final_answer;
    if (!suppressed && part->answers_in_card())
      final_answer = im::shared::outbound::AiCardChunk{answer->result, true};
    else if (!suppressed && !unicode::trim(answer->result).empty())
      final_answer = im::shared::outbound::Markdown{answer->result};
    if (final_answer) {
      // An answer of its own (not the end of the preview or card it streamed into) goes under its record:
      // on file before it goes (with its key where the platform takes one), completed from the platform's
      // answer. A stop before that answer was read leaves it open: the next start sends it again under its key
      // where the chat shows one message per key, else tells the chat. A card's finish is the turn
      // part's: until the platform answers it, nothing says the chat shows it, and the next start finishes the
      // same card.
      const bool own_message = std::holds_alternative<im::shared::outbound::Markdown>(*final_answer);
      if (!own_message) co_await part->before_card_answer(state, answer->result);
      im::shared::ConnectorResult<void> sent;
      if (own_message) {
        auto& markdown = std::get<im::shared::outbound::Markdown>(*final_answer);
        if (binding && turn_hooks(binding->platform).sends_keyed && !item_ids.empty())
          markdown.send_key = im_keyed_send_key("answer", item_ids.front());
        im::shared::DeliveryRecord record{im::shared::DeliveryKind::Text, markdown.send_key, {},
                                          im::shared::DeliveryState::Open, markdown.text};
        held_answer.emplace(HeldAnswer{answer_target, record, *final_answer});
        sent = co_await send_on_record(state, connector, answer_target, item_ids, std::move(record),
                                       std::move(*final_answer));
      } else {
        sent = co_await connector->send(answer_target, std::move(*final_answer));
      }
      if (!sent && sent.error().chat_refuses)
        TLOG_WARN(kTarget, "[web-api] IM chat refuses the answer for good session={}; settled: {}", session_id,
                  sent.error().display());
      // A failure notice the connector put in the answer's place tells the chat: nothing more goes.
      delivered = told_in_chat(sent);
      if (delivered || !refused_for_now(sent)) held_answer.reset();
      // The platform may have taken it, and nothing would tell a second of it apart: told, never sent again.
      answer_may_show = !delivered && held_answer && binding &&
                        !may_send_again(sent.error(), held_answer->record, binding->platform);
      if (answer_may_show) {
        auto [record, notice] = notice_in_place_of(binding->platform, item_ids);
        held_answer->record = std::move(record);
        held_answer->message = std::move(notice);
      }
      if (!delivered)
        if (auto again =
                co_await part->deliver_again(state, turn_request, answer_target, answer->result, true)) {
          delivered = *again;
          held_answer.reset();
        }
    } else if (auto again =
                   co_await part->deliver_again(state, turn_request, answer_target, answer->result, false)) {
      delivered = *again;
    }
  }
  // The outcome reached the chat: its record leaves the file. One that did not because the channel left the
  // turn meanwhile (stopped, started again, its platform signed out or gone) is told through the channel that
  // runs (or once it runs again); any other stays, for the next start to tell the chat.
  // A turn that began on a connector the channel had already replaced (a message taken as the channel was
  // switched) left it from the start: its outcome goes through the channel that runs, not to the next start.
  const bool left = !delivered && binding &&
                    (!on_channel || left_before ||
                     !co_await channel_still_runs(state, binding->platform, connector) ||
                     co_await part->connection_lost(state));
  if (left_before && delivered)
    TLOG_INFO(kTarget, "[web-api] IM turn's answer was in the chat before its channel left session={}",
              session_id);
  if (left) {
    // What the channel started again does with the stream's tail is no outcome of these items.
    turn_items.release();
    // Nobody ends the stream of the connector that left: its session is not waited for again.
    if (suppression) forget_suppressed_stream(*suppression, session_id);
    std::optional<std::string> given;
    if (!outcome.failed() && answer && !answer_may_show) given = answer->result;
    co_await hand_over_left_turn(state, session_id, item_ids, std::move(given));
  } else if (delivered) {
    co_await settle_delivered(state, session_id, item_ids);
  } else if (!held_answer && binding && run_slots(*state).pending_queue) {
    // What streamed, or the failure marker, was not taken while the channel runs (its platform down): the
    // items are told from their records as soon as the platform takes sends again, not at the next start.
    turn_items.release();
    if (suppression) forget_suppressed_stream(*suppression, session_id);
    std::optional<std::string> given;
    if (!outcome.failed() && answer) given = answer->result;
    co_await hand_over_held_back_turn(state, session_id, item_ids, std::move(given));
  } else if (auto queue = run_slots(*state).pending_queue) {
    TLOG_WARN(kTarget, "[web-api] IM turn outcome not delivered session={}; kept on file", session_id);
    co_await queue->park_pending_items(session_id, item_ids);
    if (held_answer && binding) {
      auto executor = co_await boost::asio::this_coro::executor;
      std::weak_ptr<WebApiState> weak = state;
      channel_slots(*state).turn_tasks->spawn(
          executor, send_held_answer_again(weak, binding->platform, held_answer->target, item_ids,
                                           std::move(held_answer->record), std::move(held_answer->message)));
    }
  }

  // The session's stream was this turn's: a forwarding stopped before it ended that stream (a switch in the
  // middle of its end) must not leave the next turn's text taken for another channel's tail.
  if (suppression) forget_suppressed_stream(*suppression, session_id);
  // The session is free for the next IM turn; the road's run task has finished the run and scheduled the
  // drain, which is scheduled again now that this runner no longer holds the session.
  co_await part->end();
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
  auto outcome =
      co_await im::shared::resolve_pending_reply(session, session_id, std::move(judge), std::move(text));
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
