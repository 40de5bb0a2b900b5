#include "web_api/channels/telegram/telegram_turn_part.h"

#include <chrono>
#include <utility>

#include "common/async/clock.h"
#include "common/async/task.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/platform_id.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/telegram/telegram_channel_state.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

// A Telegram answer quotes the message it is for; a turn put back at start streams into the preview its lost
// run left; an answer the connector streamed (or gave up on, telling the chat) is not sent again.
class TelegramTurnPart final : public ImTurnPart {
 public:
  TelegramTurnPart(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id)
      : telegram_(std::dynamic_pointer_cast<im::telegram::TelegramConnector>(connector)),
        session_id_(std::move(session_id)) {}

  async::Task<void> begin(std::shared_ptr<WebApiState> state,
                          runtime::pending::PendingChatRequest request) override {
    if (!telegram_) co_return;
    const auto* binding = std::get_if<runtime::events::output_binding::Im>(&request.output_binding);
    const std::string external_key = binding ? binding->target.external_conversation_key : "";
    // A chat this start has had no message from yet (a turn put back from the queue) is followed from the
    // turn's first event, not from whenever its next message comes: its stream reaches the chat whole.
    const auto chat_id = im::telegram::parse_telegram_i64(external_key);
    const std::optional<im::telegram::TelegramChatRoute> known = co_await telegram_->chat_route(session_id_);
    if (chat_id && !known) {
      const auto* origin = std::get_if<runtime::events::turn_origin::Im>(&request.origin);
      const auto user_id = im::telegram::parse_telegram_i64(origin ? origin->sender_id.value_or("") : "");
      im::telegram::TelegramChatRoute route{std::nullopt, *chat_id, user_id.value_or(*chat_id)};
      co_await telegram_->set_chat_route(session_id_, std::move(route));
    }
    if (auto routes = agent_slots(*state).channel_subscribers.at(connector::im::telegram::kTelegramPlatform))
      (void)routes->follow(session_id_);
    // A turn put back at start streams into the preview its lost run left; any other begins with nothing of
    // an earlier turn (or notice) standing for its reply.
    const std::optional<std::int64_t> preview =
        request.restored_turn ? telegram_preview_of(request.message_metadata, request.message_id)
                              : std::nullopt;
    if (preview) {
      co_await telegram_->adopt_telegram_preview(session_id_, *preview);
      preview_ = true;
    } else {
      co_await telegram_->reset_telegram_draft(session_id_);
    }
    co_await telegram_->forget_telegram_finished(session_id_);
    // Its answer quotes the message it is for.
    std::optional<std::int64_t> quoted;
    if (const nlohmann::json* id = noted_message_id(request.message_metadata, kTelegramReplyToKey);
        id && id->is_number_integer())
      quoted = id->get<std::int64_t>();
    co_await telegram_->set_turn_reply_target(session_id_, quoted);
  }

  async::Task<void> end() override {
    if (telegram_) co_await telegram_->set_turn_reply_target(session_id_, std::nullopt);
  }

  // An answer the connector streamed (or gave up on, telling the chat) is not sent again; its item leaves the
  // file once that stream has ended.
  async::Task<std::optional<bool>> streamed_itself(std::shared_ptr<WebApiState> state) override {
    if (!telegram_) co_return std::nullopt;
    const bool streamed = co_await telegram_answer_streamed(state, telegram_, session_id_);
    if (!streamed) co_return std::nullopt;
    const bool ended = co_await telegram_stream_end(state, telegram_, session_id_);
    co_return ended;
  }

  // A restored turn's answer finishes the preview it took over.
  bool answers_in_card() const override { return preview_; }

 private:
  std::shared_ptr<im::telegram::TelegramConnector> telegram_;
  std::string session_id_;
  bool preview_ = false;
};

// The Telegram turn runner's own turns.
async::Task<bool> telegram_holds_session(std::shared_ptr<WebApiState> state, std::string session_id) {
  auto telegram = telegram_turn_sessions(*state);
  if (!telegram) co_return false;
  auto guard = co_await telegram->lock.lock();
  co_return telegram->sessions.contains(session_id);
}

// The preview the lost turn left becomes the notice (of the message it was for; the other messages of its
// batch are told in messages of their own).
async::Task<ImInterruptedNotice> telegram_interrupted_notice(
    std::shared_ptr<WebApiState>, std::shared_ptr<im::shared::ImConnector> connector,
    runtime::events::ImReplyTarget target, runtime::events::PendingItem item, bool leftover_failed) {
  const std::optional<std::int64_t> preview =
      leftover_failed ? std::nullopt : telegram_preview_of(item.message_metadata, item.id);
  ImInterruptedNotice notice;
  notice.leftover = preview.has_value();
  if (auto telegram = std::dynamic_pointer_cast<im::telegram::TelegramConnector>(connector);
      telegram && preview) {
    // The notice is the whole text the preview ends with, not more of a stream: what the connector still
    // holds of the lost turn (its final edit waiting out a 429 as the channel stopped) is dropped first, or
    // the preview would show the answer twice.
    co_await telegram->reset_telegram_draft(target.session_id);
    co_await telegram->adopt_telegram_preview(target.session_id, *preview);
    notice.in_card = true;
  }
  co_return notice;
}

}  // namespace

async::Task<void> note_telegram_delivery(std::weak_ptr<WebApiState> weak, std::string session_id,
                                         im::shared::DeliveryRecord record) {
  const std::string key = im::shared::delivery_note_key(record.kind);
  co_await note_in_flight_im_leftover(std::move(weak), std::move(session_id), key,
                                      im::shared::delivery_json(record));
}

async::Task<bool> telegram_answer_streamed(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
    std::string session_id) {
  // Locals, not co_awaits inside conditions (g++ 12 mishandles those temporaries).
  if (connector) {
    const bool streamed = co_await connector->telegram_reply_already_delivered(session_id);
    if (streamed) co_return true;
  }
  if (!state) co_return false;
  std::shared_ptr<im::shared::ImConnector> running =
      co_await running_connector(state, connector::im::telegram::kTelegramPlatform);
  auto now = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(running);
  if (!now || now == connector) co_return false;
  const bool streamed = co_await now->telegram_reply_already_delivered(session_id);
  co_return streamed;
}

async::Task<bool> telegram_stream_end(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                      std::string session_id) {
  std::shared_ptr<im::shared::ImConnector> running;
  if (state) running = co_await running_connector(state, connector::im::telegram::kTelegramPlatform);
  auto now = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(running);
  const auto deadline = std::chrono::steady_clock::now() + kImStreamEndWait;
  while (true) {
    bool ended = !connector || co_await connector->telegram_stream_ended(session_id);
    if (ended && now && now != connector) ended = co_await now->telegram_stream_ended(session_id);
    // Ended without the chat having its end (nor the failure notice): kept for the next start to tell.
    if (ended && connector && co_await connector->telegram_finish_refused(session_id)) co_return false;
    if (ended) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // The channel that streamed was switched off or started again: nobody ends that stream now.
    if (state) {
      std::shared_ptr<im::shared::ImConnector> current =
          co_await running_connector(state, connector::im::telegram::kTelegramPlatform);
      if (current != running) co_return false;
    }
    co_await async::sleep_for(kImStreamEndPoll);
  }
}

namespace {

// What an earlier version noted of an item's preview ({"messageId": n}, null once finished).
constexpr const char* kLegacyPreviewKey = "telegramPreview";

// Whether the record of `kind` on the item is item `item_id`'s own: it names no owner (a one-message turn's)
// or names this item.
bool own_record(const std::optional<nlohmann::json>& metadata, im::shared::DeliveryKind kind,
                const std::string& item_id) {
  const nlohmann::json& noted = metadata->at(im::shared::delivery_note_key(kind));
  auto owner = noted.find(kImLeftoverOwnerKey);
  return owner == noted.end() || !owner->is_string() || owner->get<std::string>() == item_id;
}

}  // namespace

bool telegram_preview_finished(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  for (im::shared::DeliveryKind kind :
       {im::shared::DeliveryKind::Finish, im::shared::DeliveryKind::Text, im::shared::DeliveryKind::Notice})
    if (auto record = im::shared::delivery_of(metadata, kind); record && im::shared::counts_as_told(*record))
      return true;
  return false;
}

std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata,
                                                const std::string& item_id) {
  // Only an id Telegram returned is ever edited: an open or refused preview names none.
  if (auto preview = im::shared::delivery_of(metadata, im::shared::DeliveryKind::Placeholder)) {
    if (preview->state != im::shared::DeliveryState::Taken ||
        !own_record(metadata, im::shared::DeliveryKind::Placeholder, item_id))
      return std::nullopt;
    return im::telegram::parse_telegram_i64(preview->platform_id);
  }
  return std::nullopt;
}

void telegram_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade) {
  namespace shared = im::shared;
  if (!metadata || !metadata->is_object()) return;
  auto it = metadata->find(kLegacyPreviewKey);
  if (it == metadata->end()) return;
  upgrade.dropped.emplace_back(kLegacyPreviewKey);
  if (it->is_null()) {
    // Finished: Telegram took the preview's end.
    const std::string key = shared::delivery_note_key(shared::DeliveryKind::Finish);
    const auto finish = shared::delivery_of(metadata, shared::DeliveryKind::Finish);
    shared::DeliveryRecord record =
        finish ? *finish
               : shared::DeliveryRecord{shared::DeliveryKind::Finish, {}, {}, shared::DeliveryState::Open, {}};
    std::erase_if(upgrade.records, [&](const auto& r) { return r.first == key; });
    upgrade.records.emplace_back(key, shared::delivery_json(shared::taken(record, record.platform_id)));
    return;
  }
  auto id = it->is_object() ? it->find("messageId") : it->end();
  if (!it->is_object() || id == it->end() || !id->is_number_integer() ||
      shared::delivery_of(metadata, shared::DeliveryKind::Placeholder))
    return;
  // The id Telegram returned for the preview: the placeholder's record, taken with it.
  const shared::DeliveryRecord preview = shared::taken(
      shared::DeliveryRecord{shared::DeliveryKind::Placeholder, {}, {}, shared::DeliveryState::Open, {}},
      std::to_string(id->get<std::int64_t>()));
  nlohmann::json value = shared::delivery_json(preview);
  if (auto owner = it->find(kImLeftoverOwnerKey); owner != it->end() && owner->is_string())
    value[kImLeftoverOwnerKey] = *owner;
  upgrade.records.emplace_back(shared::delivery_note_key(preview.kind), std::move(value));
}

ImTurnHooks telegram_turn_hooks() {
  ImTurnHooks hooks;
  hooks.holds_session = telegram_holds_session;
  hooks.outcome_in_chat = telegram_preview_finished;
  hooks.old_notes = telegram_old_notes;
  hooks.interrupted_notice = telegram_interrupted_notice;
  hooks.make_turn_part = [](std::shared_ptr<im::shared::ImConnector> connector, std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<TelegramTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

}  // namespace tarvo::web_api
