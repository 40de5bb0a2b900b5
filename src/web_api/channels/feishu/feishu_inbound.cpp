#include "web_api/channels/feishu/feishu_inbound.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/session_router.h"
#include "logging/logging.h"
#include "runtime/pending/pending_queue.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_inbound.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/feishu/feishu_download.h"
#include "web_api/channels/feishu/feishu_reply_state.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/runs/run_slots.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";
// How often a start delivers a card again whose first delivery it cannot account for, a second apart
// (a frequency limit passes within that).
constexpr int kFeishuDeliverAgainTries = 10;

std::string first_chars(const std::string& text, std::size_t n) {
  // Chat ids are ASCII; a multi-byte text is still cut at a character start.
  std::size_t pos = 0;
  for (std::size_t taken = 0; pos < text.size() && taken < n; ++taken) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

std::shared_ptr<FeishuResourceDownloader> downloader_for(const FeishuInboundInputs& in) {
  auto d = std::make_shared<FeishuResourceDownloader>();
  d->download_dir = core(*in.state).boot.data_home / "tmp" / "feishu_downloads";
  d->api_base = in.connector->api_base();
  d->client = feishu_download_client();
  d->token = in.connector->token_source();
  return d;
}

}  // namespace

bool feishu_message_in_window(std::optional<std::int64_t> created_at_ms, std::int64_t started_at_ms) {
  return started_at_ms <= 0 || !created_at_ms || *created_at_ms >= started_at_ms - kFeishuReplayMarginMs;
}

nlohmann::json feishu_reply_target_json(const feishu::FeishuSessionTarget& target) {
  return {{"receiveIdType", target.receive_id_type},
          {"receiveId", target.receive_id},
          {"senderOpenId", target.sender_open_id},
          {"messageId", target.message_id}};
}

std::optional<feishu::FeishuSessionTarget> feishu_reply_target_of(
    const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(kFeishuReplyTargetKey);
  if (it == metadata->end() || !it->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto value = it->find(key);
    return value != it->end() && value->is_string() ? value->get<std::string>() : std::string();
  };
  feishu::FeishuSessionTarget target{text("receiveIdType"), text("receiveId"), text("senderOpenId"),
                                     text("messageId")};
  if ((target.receive_id_type != "open_id" && target.receive_id_type != "chat_id") ||
      target.receive_id.empty())
    return std::nullopt;
  return target;
}

nlohmann::json feishu_card_json(const feishu::FeishuCardNote& card) {
  return {{"messageId", card.message_id}, {"cardId", card.card_id}, {"sequence", card.sequence}};
}

std::optional<feishu::FeishuCardNote> feishu_card_of(const std::optional<nlohmann::json>& metadata,
                                                     const std::string& item_id) {
  const nlohmann::json* message = own_noted_message_id(metadata, kFeishuCardKey, item_id);
  if (!message || !message->is_string()) return std::nullopt;
  const nlohmann::json& noted = metadata->at(kFeishuCardKey);
  auto card = noted.find("cardId");
  auto sequence = noted.find("sequence");
  if (card == noted.end() || !card->is_string() || card->get<std::string>().empty() ||
      sequence == noted.end() || !sequence->is_number_unsigned())
    return std::nullopt;
  return feishu::FeishuCardNote{card->get<std::string>(), message->get<std::string>(),
                                sequence->get<std::uint64_t>()};
}

namespace {

// The items each card is for, from its first note (the turn that runs as it comes into being) to its finish:
// a later turn of the session is never taken for it.
struct FeishuCardOwners {
  struct Card {
    std::string session_id;
    std::vector<std::string> item_ids;
  };
  std::mutex mutex;
  std::map<std::string, Card> cards;  // by card id; guarded by mutex
};

async::Task<void> note_feishu_card(std::weak_ptr<WebApiState> weak, std::shared_ptr<FeishuCardOwners> owners,
                                   std::string session_id, feishu::FeishuCardNote card, bool finished) {
  auto state = weak.lock();
  if (!state) co_return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(owners->mutex);
    auto it = owners->cards.find(card.card_id);
    if (it == owners->cards.end()) {
      if (finished) co_return;
      // A session has one open card: an earlier one that never finished (gone) is nobody's any more.
      std::erase_if(owners->cards, [&](const auto& entry) { return entry.second.session_id == session_id; });
      it = owners->cards
               .emplace(
                   card.card_id,
                   FeishuCardOwners::Card{session_id, channel_slots(*state).im_turn_items->of(session_id)})
               .first;
    }
    ids = it->second.item_ids;
    if (finished) owners->cards.erase(it);
  }
  // A finished card's end is on its finish record (the delivery listener's): nothing more is noted of it.
  if (ids.empty() || finished) co_return;
  nlohmann::json value = feishu_card_json(card);
  // Named before the await: g++ 12 mishandles converted temporaries inside co_await.
  std::string key = kFeishuCardKey;
  co_await note_im_items_leftover(std::move(weak), std::move(session_id), std::move(ids), std::move(key),
                                  std::move(value));
}

}  // namespace

namespace {

// On the items the card is for, while it has any (from its first note to its finish).
async::Task<void> note_feishu_card_delivery(std::weak_ptr<WebApiState> weak,
                                            std::shared_ptr<FeishuCardOwners> owners, std::string session_id,
                                            std::string card_id, im::shared::DeliveryRecord record) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(owners->mutex);
    auto it = owners->cards.find(card_id);
    if (it == owners->cards.end()) co_return;
    ids = it->second.item_ids;
  }
  if (ids.empty()) co_return;
  std::string key = im::shared::delivery_note_key(record.kind);
  nlohmann::json value = im::shared::delivery_json(record);
  co_await note_im_items_leftover(std::move(weak), std::move(session_id), std::move(ids), std::move(key),
                                  std::move(value));
}

}  // namespace

FeishuCardListeners feishu_card_listeners(std::weak_ptr<WebApiState> state) {
  auto owners = std::make_shared<FeishuCardOwners>();
  FeishuCardListeners listeners;
  listeners.card = [state, owners](std::string session_id, feishu::FeishuCardNote card, bool finished) {
    return note_feishu_card(state, owners, std::move(session_id), std::move(card), finished);
  };
  listeners.delivery = [state, owners](std::string session_id, std::string card_id,
                                       im::shared::DeliveryRecord record) {
    return note_feishu_card_delivery(state, owners, std::move(session_id), std::move(card_id),
                                     std::move(record));
  };
  return listeners;
}

bool feishu_card_finished(const std::optional<nlohmann::json>& metadata) {
  const auto finish = im::shared::delivery_of(metadata, im::shared::DeliveryKind::Finish);
  return finish && im::shared::counts_as_told(*finish);
}

void feishu_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade) {
  if (!metadata || !metadata->is_object()) return;
  auto it = metadata->find(kFeishuCardKey);
  if (it == metadata->end() || !it->is_null()) return;
  // An earlier version noted a card null once Feishu took its end: its finish, taken.
  upgrade.dropped.emplace_back(kFeishuCardKey);
  const std::string key = im::shared::delivery_note_key(im::shared::DeliveryKind::Finish);
  const auto finish = im::shared::delivery_of(metadata, im::shared::DeliveryKind::Finish);
  im::shared::DeliveryRecord taken =
      im::shared::taken(finish ? *finish
                               : im::shared::DeliveryRecord{im::shared::DeliveryKind::Finish, {}, {},
                                                            im::shared::DeliveryState::Open, {}},
                        finish ? finish->platform_id : std::string());
  // Any record the road's own upgrade made of the same finish gives way: Feishu took it.
  std::erase_if(upgrade.records, [&](const auto& record) { return record.first == key; });
  upgrade.records.emplace_back(key, im::shared::delivery_json(taken));
}

namespace {

// The chat of the interrupted item's message, for a connector that has had no message from it yet; the
// card its turn left streaming is finished with the notice: carried over from the connector before, or
// taken over by its ids on file from the program's run before (unless an earlier try found it refused).
async::Task<ImInterruptedNotice> feishu_interrupted_notice(std::shared_ptr<WebApiState> state,
                                                           std::shared_ptr<im::shared::ImConnector> connector,
                                                           runtime::events::ImReplyTarget target,
                                                           runtime::events::PendingItem item,
                                                           bool card_failed) {
  // The card's finish was refused for good (the card gone): nothing is left to finish in place, and what it
  // was to show goes as a text of its own (under its key).
  if (auto finish = im::shared::delivery_of(item.message_metadata, im::shared::DeliveryKind::Finish);
      finish && finish->state == im::shared::DeliveryState::Refused) {
    ImInterruptedNotice gone;
    gone.leftover_gone = true;
    co_return gone;
  }
  auto feishu_connector = std::dynamic_pointer_cast<feishu::FeishuConnector>(connector);
  if (!feishu_connector) co_return ImInterruptedNotice{};
  if (!co_await feishu_connector->session_target(target.session_id))
    if (auto where = feishu_reply_target_of(item.message_metadata))
      co_await feishu_connector->set_session_target(target.session_id, std::move(*where));
  if (co_await feishu_connector->has_streaming_card(target.session_id))
    co_return ImInterruptedNotice{true, true};
  std::optional<feishu::FeishuCardNote> card;
  if (!card_failed) card = feishu_card_of(item.message_metadata, item.id);
  // Only for a chat the connector knows: a final chunk for any other is refused before it reaches the card,
  // which would then wait for the session's next turn.
  if (!card) co_return ImInterruptedNotice{};
  const std::optional<feishu::FeishuSessionTarget> known =
      co_await feishu_connector->session_target(target.session_id);
  if (!known) co_return ImInterruptedNotice{};
  // The numbers this finish may use go on file first: a stop in the middle of it leaves the start after
  // that above them too.
  if (auto queue = run_slots(*state).pending_queue) {
    nlohmann::json kept = item.message_metadata->at(kFeishuCardKey);
    kept["sequence"] = card->sequence + feishu::kCardSequenceBlock;
    std::vector<std::string> ids{item.id};
    std::string key = kFeishuCardKey;
    (void)co_await queue->note_in_flight_metadata(target.session_id, std::move(ids), std::move(key),
                                                  std::move(kept));
  }
  // Noted before its delivery and never again: the delivery's answer was lost or refused. It goes again
  // under the card's own key, which the chat shows once, and its answer names the message; a card the
  // platform will not deliver never reached the chat, so nothing is finished in its place and the chat is
  // told in a text of its own.
  if (card->message_id.empty()) {
    std::optional<std::string> delivered;
    bool for_now = false;
    for (int attempt = 1; attempt <= kFeishuDeliverAgainTries && !delivered; ++attempt) {
      auto again = co_await feishu_connector->deliver_card_again(target.session_id, card->card_id);
      if (again && !again->empty()) {
        delivered = std::move(*again);
        break;
      }
      if (!again && again.error().chat_refuses) break;
      // No answer of Feishu's own (it is down, or answers 5xx): nothing says the card is not in the chat.
      for_now = !again && !again.error().message_refused;
      co_await async::sleep_for(std::chrono::seconds(1));
    }
    if (!delivered && for_now) {
      ImInterruptedNotice later;
      later.try_later = true;
      co_return later;
    }
    if (!delivered) {
      TLOG_WARN(kTarget, "[feishu] card {} of item={} never reached the chat; told in a text", card->card_id,
                item.id);
      ImInterruptedNotice gone;
      gone.leftover_gone = true;
      co_return gone;
    }
    card->message_id = std::move(*delivered);
    if (auto queue = run_slots(*state).pending_queue) {
      nlohmann::json kept = item.message_metadata->at(kFeishuCardKey);
      kept["messageId"] = card->message_id;
      std::vector<std::string> ids{item.id};
      std::string key = kFeishuCardKey;
      (void)co_await queue->note_in_flight_metadata(target.session_id, std::move(ids), std::move(key),
                                                    std::move(kept));
    }
  }
  const bool adopted = co_await feishu_connector->adopt_card(target.session_id, std::move(*card));
  ImInterruptedNotice notice{adopted, adopted};
  co_return notice;
}

// A turn of a connector that has had no message from its chat yet (put back from the queue after a start)
// answers the chat its message came from.
class FeishuTurnPart final : public ImTurnPart {
 public:
  explicit FeishuTurnPart(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id)
      : connector_(std::dynamic_pointer_cast<feishu::FeishuConnector>(std::move(connector))),
        session_id_(std::move(session_id)) {}

  async::Task<std::optional<runtime::pending::PendingDispatchError>> prepare(
      std::shared_ptr<WebApiState> state, std::shared_ptr<ImTurnIndicators>,
      runtime::pending::PendingChatRequest request) override {
    if (connector_ && !co_await connector_->session_target(session_id_))
      if (auto where = feishu_reply_target_of(request.message_metadata))
        co_await connector_->set_session_target(session_id_, std::move(*where));
    // The turn's card streams on this channel, from its first text: one started again under the turn
    // streams none of the rest into a card of its own (it would show only the tail, and count as the
    // answer); the turn's end gives the whole answer to the chat instead.
    claim_.claim(channel_slots(*state).suppression.at(feishu::kFeishuPlatform), session_id_, connector_.get());
    co_return std::nullopt;
  }

  // A chat this start has had no message from yet (a turn put back from the queue) is followed from the
  // turn's first event, so its card streams the whole answer, not from whenever the chat writes again.
  async::Task<void> begin(std::shared_ptr<WebApiState> state, runtime::pending::PendingChatRequest) override {
    if (auto routes = agent_slots(*state).channel_subscribers.at(feishu::kFeishuPlatform))
      (void)routes->follow(session_id_);
    co_return;
  }

  async::Task<void> end() override {
    claim_.release();
    co_return;
  }

  // No card of the turn reached the chat because the platform refused it for a while (unreachable, rate
  // limited): the outcome is told as a stop leaves it, once the platform takes sends again, not kept silent
  // until the next start.
  async::Task<bool> connection_lost(std::shared_ptr<WebApiState>) override {
    co_return connector_ && connector_->take_unreached_card(session_id_);
  }

 private:
  std::shared_ptr<feishu::FeishuConnector> connector_;
  std::string session_id_;
  SuppressedStreamClaim claim_;
};

}  // namespace

ImTurnHooks feishu_turn_hooks() {
  ImTurnHooks hooks;
  hooks.outcome_in_chat = feishu_card_finished;
  hooks.old_notes = feishu_old_notes;
  // A turn drained behind a running answer streams its card as the first message's does: that card is its
  // answer, never sent again as a message of its own.
  hooks.dispatch_with_suppression = true;
  hooks.drains_forwarding = true;
  // A text sent again under its uuid within the hour shows once.
  hooks.sends_keyed = true;
  hooks.interrupted_notice = feishu_interrupted_notice;
  hooks.make_turn_part = [](std::shared_ptr<im::shared::ImConnector> connector, std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<FeishuTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

nlohmann::json feishu_inbound_metadata(const im::shared::ImInboundMessage& message) {
  const std::string& reply_id =
      message.extra1 && !message.extra1->empty() ? *message.extra1 : message.message_id;
  nlohmann::json source = {{"kind", "im"}, {"platform", "feishu"}, {"messageId", reply_id}};
  if (message.time_ms) source["createdAtMs"] = *message.time_ms;
  return {{"source", std::move(source)}};
}

async::Task<void> handle_feishu_inbound(im::shared::ImInboundMessage m, FeishuInboundInputs in,
                                        std::shared_ptr<im::shared::SessionsState> router) {
  nlohmann::json metadata = feishu_inbound_metadata(m);
  const bool one_to_one = m.one_to_one;
  // Arguments of awaited calls are named first: g++ 12 mishandles temporaries inside co_await.
  std::string account = in.app_id;
  std::string source = "feishu";
  std::string new_label = one_to_one ? m.sender_name : "飞书群 " + first_chars(m.chat_id, 8);
  auto resolved = co_await resolve_channel_conversation(in.state, *router, m, std::move(account),
                                                        std::move(source), std::move(new_label));
  if (!resolved) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve Feishu session: {}", resolved.error().full_text());
    co_return;
  }
  const std::string conversation_id = *resolved;

  const std::string reply_message_id = m.extra1.value_or(m.message_id);
  feishu::FeishuSessionTarget where{one_to_one ? "open_id" : "chat_id", one_to_one ? m.sender_id : m.chat_id,
                                    m.sender_id, reply_message_id};
  // On file with the message: a connector that never saw the chat (the channel started again) answers there.
  metadata[kFeishuReplyTargetKey] = feishu_reply_target_json(where);
  co_await in.connector->set_session_target(conversation_id, std::move(where));
  // Where the turn's typing reaction goes.
  if (auto shared = co_await feishu_shared_state(in.state)) {
    auto guard = co_await shared->records_lock.write();
    shared->session_records[conversation_id] = connector::im::feishu::FeishuSessionReplyRecord{
        in.app_id, in.connector->app_secret(), m.chat_id, reply_message_id};
  }
  if (auto routes = agent_slots(*in.state).channel_subscribers.at(connector::im::feishu::kFeishuPlatform);
      routes && in.run_events)
    routes->set(conversation_id, *in.run_events);
  upsert_channel_conversation(
      *channel_slots(*in.state).conversations.at(connector::im::feishu::kFeishuPlatform),
      connector::im::feishu::kFeishuPlatform, conversation_id, one_to_one, m.chat_id, m.sender_name,
      in.app_id, "飞书群");
  emit_channel_message_event(*in.state, "feishu", conversation_id, m.sender_name, m.text);

  FeishuDownloadOutcome downloads;
  if (!m.files.empty()) {
    auto downloader = downloader_for(in);
    downloads = co_await download_feishu_attachments(std::move(downloader), m.message_id, m.files);
  }
  const runtime::events::ImReplyTarget target{conversation_id, m.chat_id};
  if (downloads.saved.empty() && unicode::trim(m.text).empty() && !m.files.empty()) {
    im::shared::OutboundMessage resend = im::shared::outbound::Text{kAttachmentsAllFailedReply};
    (void)co_await in.connector->send(target, std::move(resend));
    co_return;
  }
  std::optional<std::string> group_sender;
  if (!one_to_one) group_sender = m.sender_id;
  std::shared_ptr<im::shared::ImConnector> replies = in.connector;
  if (co_await resolve_pending_from_im_reply(in.state, std::move(replies), conversation_id, m.chat_id, m.text,
                                             group_sender))
    co_return;

  ImInboundTurn turn = inbound_message_turn(m, conversation_id, std::move(downloads.saved), downloads.failed,
                                            in.state, in.connector, connector::im::feishu::kFeishuPlatform);
  turn.message_metadata = std::move(metadata);
  turn.suppression = channel_slots(*in.state).suppression.at(connector::im::feishu::kFeishuPlatform);
  turn.receipt = m.receipt;
  // The turn runs on its own; the consumer goes on with the next message.
  auto executor = co_await boost::asio::this_coro::executor;
  channel_slots(*in.state).turn_tasks->spawn(executor, queue_im_message(std::move(turn)));
}

async::Task<void> run_feishu_inbound_consumer(FeishuInboundInputs in) {
  auto loaded = co_await load_channel_router(in.state, in.sessions_path);
  if (!loaded) {
    TLOG_ERROR(kTarget, "[web-api] failed to load Feishu session router: {}", loaded.error().full_text());
    co_return;
  }
  auto router = std::make_shared<im::shared::SessionsState>(std::move(*loaded));
  while (auto message = co_await in.stream->next()) {
    if (in.cancel.is_cancelled()) co_return;
    if (!feishu_message_in_window(message->time_ms, in.started_at_ms)) {
      TLOG_INFO(
          kTarget, "[web-api/feishu] skipping pre-launch replay msg_id={} created_at_ms={} started_at_ms={}",
          message->message_id, message->time_ms ? "Some(" + std::to_string(*message->time_ms) + ")" : "None",
          in.started_at_ms);
      continue;
    }
    co_await handle_feishu_inbound(std::move(*message), in, router);
  }
}

}  // namespace tarvo::web_api
