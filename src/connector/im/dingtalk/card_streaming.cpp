#include "connector/im/dingtalk/card_streaming.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/card.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/delivery_ledger.h"
#include "logging/logging.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::reply_manager";

// What a card push needs; the tasks keep these handles, not the whole manager.
struct CardRoad {
  std::shared_ptr<CardMap> cards;
  std::shared_ptr<StreamFlagMap> stream_flags;
  TokenOverrideSlot token_override;
  std::shared_ptr<async::Clock> clock;
  std::shared_ptr<AsyncLocked<std::set<std::string>>> refusing_sessions;
  std::function<async::Task<void>(std::string, shared::DeliveryRecord)> note_delivery;
  std::shared_ptr<AsyncLocked<std::set<std::string>>> finish_refused;
};

CardRoad road_of(const ReplyManager& manager) {
  return CardRoad{manager.cards,           manager.stream_flags,       manager.token_override,
                  manager.clock,           manager.refusing_sessions, manager.note_delivery,
                  manager.finish_refused};
}

async::Task<void> note(CardRoad road, std::string session_id, shared::DeliveryRecord record) {
  if (road.note_delivery) co_await road.note_delivery(std::move(session_id), std::move(record));
}

// A record of what is asked of the card `card_id` (its streaming, its end): addressed by the id DingTalk
// took the card under.
shared::DeliveryRecord card_record(shared::DeliveryKind kind, const std::string& card_id, std::string text) {
  return shared::DeliveryRecord{kind, card_id, card_id, shared::DeliveryState::Open, std::move(text)};
}

// The record completed from the operation's outcome: taken, refused, or still open when no answer came.
shared::DeliveryRecord completed(shared::DeliveryRecord record, const Status& outcome) {
  if (outcome) {
    std::string id = record.platform_id;
    return shared::taken(std::move(record), std::move(id));
  }
  if (dingtalk_card_unanswered(outcome.error())) return record;
  return shared::refused(std::move(record));
}

// The session of a turn key: what comes before its line feed.
std::string session_of(const std::string& key) { return key.substr(0, key.find('\n')); }

async::Task<void> remove_flags(std::shared_ptr<StreamFlagMap> flags, std::string key) {
  auto guard = co_await flags->mutex.lock();
  flags->value.erase(key);
}

// Pushes the card's whole content as a streaming update.
async::Task<void> push_card(CardRoad road, std::string key, std::string run_id) {
  ActiveCard copy;
  {
    auto guard = co_await road.cards->mutex.lock();
    auto it = road.cards->value.find(key);
    if (it == road.cards->value.end() || it->second.run_id != run_id) co_return;
    copy = it->second;
  }
  if (!copy.card_id) co_return;
  DingtalkCardHandle handle{*copy.card_id, copy.streaming_started};
  // The card starts to stream: on record once, before its first push (later pushes carry the whole text
  // again, and a start finishes the card whatever it showed).
  std::optional<shared::DeliveryRecord> edit;
  const std::string session_id = session_of(key);
  if (!copy.streaming_started) {
    edit = card_record(shared::DeliveryKind::Edit, *copy.card_id, {});
    shared::DeliveryRecord before = *edit;
    co_await note(road, session_id, std::move(before));
  }
  auto streamed = co_await dingtalk_stream_card_content(road.token_override, copy.client_id,
                                                        copy.client_secret, copy.content, handle, false);
  if (!streamed) TLOG_WARN(kTarget, "[reply-manager] stream_card failed: {}", streamed.error().full_text());
  if (edit) {
    shared::DeliveryRecord after = completed(std::move(*edit), streamed);
    co_await note(road, session_id, std::move(after));
  }
  auto guard = co_await road.cards->mutex.lock();
  auto it = road.cards->value.find(key);
  if (it != road.cards->value.end() && it->second.run_id == run_id) {
    it->second.card_id = handle.out_track_id;
    it->second.streaming_started = handle.inputing_set;
  }
}

// One per turn while text keeps coming: sleeps, pushes, and goes round again when text arrived meanwhile.
async::Task<void> card_update_task(CardRoad road, std::string key, std::string run_id) {
  for (;;) {
    co_await road.clock->sleep_for(kCardUpdateInterval);
    {
      auto guard = co_await road.stream_flags->mutex.lock();
      auto it = road.stream_flags->value.find(key);
      if (it == road.stream_flags->value.end()) co_return;
      it->second.pending = false;
    }
    co_await push_card(road, key, run_id);
    auto guard = co_await road.stream_flags->mutex.lock();
    auto it = road.stream_flags->value.find(key);
    if (it != road.stream_flags->value.end() && it->second.pending) continue;
    if (it != road.stream_flags->value.end()) road.stream_flags->value.erase(it);
    co_return;
  }
}

// Finishes a card already taken out of the map, so that a second final text never finishes it again;
// whether the platform took the finish.
async::Task<bool> finish_taken_card(CardRoad road, std::string key, std::string session_id, ActiveCard card) {
  bool done = false;
  if (card.card_id) {
    DingtalkCardHandle handle{*card.card_id, card.streaming_started};
    // On record before it goes, with the text it ends with: a stop before DingTalk answered finishes the
    // same card with it again at the next start.
    shared::DeliveryRecord finish = card_record(shared::DeliveryKind::Finish, *card.card_id, card.content);
    co_await note(road, session_id, finish);
    auto finished = co_await dingtalk_finish_ai_card(road.token_override, card.client_id, card.client_secret,
                                                     card.content, handle);
    shared::DeliveryRecord answered = completed(std::move(finish), finished);
    co_await note(road, session_id, std::move(answered));
    if (!finished) TLOG_WARN(kTarget, "[reply-manager] finish_card failed: {}", finished.error().full_text());
    {
      auto guard = co_await road.finish_refused->mutex.lock();
      if (!finished && !dingtalk_card_unanswered(finished.error()))
        road.finish_refused->value.insert(session_id);
      else
        road.finish_refused->value.erase(session_id);
    }
    if (!finished && dingtalk_chat_refuses(finished.error())) {
      auto guard = co_await road.refusing_sessions->mutex.lock();
      road.refusing_sessions->value.insert(session_id);
    }
    TLOG_INFO(kTarget, "[reply-manager] finished reply for session {}", session_id);
    done = static_cast<bool>(finished);
  }
  co_await remove_flags(road.stream_flags, key);
  co_return done;
}

}  // namespace

async::Task<Result<DingtalkCardHandle>> deliver_recorded_card(std::shared_ptr<ReplyManager> manager,
                                                             std::string session_id, DingtalkReplyContext context,
                                                             std::string card_id) {
  // The key DingTalk knows the card by is the outTrackId it is made under: made again under it, the card
  // is the same one, and a start that finds the record open delivers it again under that key.
  shared::DeliveryRecord record{shared::DeliveryKind::Card, card_id, {}, shared::DeliveryState::Open, {}};
  co_await note_card_delivery(manager, session_id, record);
  auto handle = co_await dingtalk_create_and_deliver_card(manager->token_override, context.client_id,
                                                          context.client_secret, context.robot_code,
                                                          context.target, card_id);
  co_await note_chat_refuses(manager, session_id, !handle && dingtalk_chat_refuses(handle.error()));
  if (handle)
    record = shared::taken(std::move(record), card_id);
  else if (!dingtalk_card_unanswered(handle.error()))
    record = shared::refused(std::move(record));
  co_await note_card_delivery(manager, session_id, std::move(record));
  co_return handle;
}

async::Task<bool> finish_reply_stream(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                      std::string text) {
  std::optional<ActiveCard> taken;
  {
    auto guard = co_await manager->cards->mutex.lock();
    auto key = find_session_card_key(manager->cards->value, session_id);
    if (!key) co_return false;
    auto it = manager->cards->value.find(*key);
    if (it == manager->cards->value.end()) co_return false;
    it->second.content += text;
    taken = std::move(it->second);
    manager->cards->value.erase(it);
  }
  const std::string key = dingtalk_turn_key(session_id, taken->run_id);
  // A running update task finds its entry gone and ends without pushing.
  co_await remove_flags(manager->stream_flags, key);
  const bool finished =
      co_await finish_taken_card(road_of(*manager), key, session_id, std::move(*taken));
  co_return finished;
}

async::Task<void> reply_stream_task(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    std::string text, bool final) {
  if (final) {
    (void)co_await finish_reply_stream(std::move(manager), std::move(session_id), std::move(text));
    co_return;
  }
  std::string run_id;
  {
    auto guard = co_await manager->cards->mutex.lock();
    auto key = find_session_card_key(manager->cards->value, session_id);
    if (!key) co_return;
    auto it = manager->cards->value.find(*key);
    if (it == manager->cards->value.end()) co_return;
    it->second.content += text;
    run_id = it->second.run_id;
  }
  const std::string key = dingtalk_turn_key(session_id, run_id);
  auto executor = co_await boost::asio::this_coro::executor;
  bool start_task = false;
  {
    auto guard = co_await manager->stream_flags->mutex.lock();
    auto [it, inserted] = manager->stream_flags->value.try_emplace(key);
    it->second.pending = true;
    start_task = inserted;
  }
  if (start_task) (void)async::spawn(executor, card_update_task(road_of(*manager), key, run_id));
}

async::Task<Status> run_bound_reply(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    std::string run_id, std::string text, bool final) {
  const std::string key = dingtalk_turn_key(session_id, run_id);
  if (final) {
    // The turn's end: what its deltas held back without a card stays out of a card made now (the turn's
    // end sends the answer itself where no card took it).
    auto guard = co_await manager->uncarded_texts->mutex.lock();
    manager->uncarded_texts->value.erase(key);
  }
  if (!co_await has_bound_card(manager, session_id, run_id)) {
    auto context = co_await reply_context(manager, session_id);
    // Nothing to make the card in (the channel's stop emptied the manager): nothing was carried, and a
    // finish of nothing is no end the chat has.
    if (!context) co_return fail("DingTalk has no reply context for session " + session_id);
    std::uint32_t sequence = 0;
    {
      auto guard = co_await manager->card_sequences->mutex.lock();
      auto it = manager->card_sequences->value.find(key);
      if (it != manager->card_sequences->value.end()) sequence = it->second;
    }
    auto handle =
        co_await deliver_recorded_card(manager, session_id, *context, build_card_id(session_id, run_id, sequence));
    if (!handle) {
      TLOG_WARN(kTarget, "[reply-manager] bound lazy card creation failed for session={} run={}", session_id,
                run_id);
      if (!final) {
        // Kept for the card a later delta makes once DingTalk takes it again.
        auto guard = co_await manager->uncarded_texts->mutex.lock();
        manager->uncarded_texts->value[key] += text;
      }
      co_return fail("DingTalk could not make the AI card of session " + session_id);
    }
    ActiveCard card = delivered_card(*context, run_id, handle->out_track_id, handle->inputing_set);
    co_await store_active_card(manager, key, std::move(card));
    if (!final) {
      // A delta is the text after the earlier ones: those no card took go first, into the card made now.
      auto guard = co_await manager->uncarded_texts->mutex.lock();
      auto& uncarded = manager->uncarded_texts->value;
      if (auto held = uncarded.find(key); held != uncarded.end()) {
        text.insert(0, held->second);
        uncarded.erase(held);
      }
    }
  }
  if (!final) {
    co_await reply_stream_task(manager, session_id, std::move(text), false);
    co_return Status{};
  }
  const bool finished = co_await finish_reply_stream(manager, session_id, std::move(text));
  {
    auto guard = co_await manager->card_sequences->mutex.lock();
    manager->card_sequences->value.erase(key);
  }
  if (!finished) co_return fail("DingTalk did not finish the AI card of session " + session_id);
  co_return Status{};
}

async::Task<bool> fail_card(std::shared_ptr<ReplyManager> manager, std::string session_id) {
  std::optional<ActiveCard> card;
  {
    auto guard = co_await manager->cards->mutex.lock();
    auto key = find_session_card_key(manager->cards->value, session_id);
    if (!key) co_return true;
    auto it = manager->cards->value.find(*key);
    if (it != manager->cards->value.end()) {
      card = std::move(it->second);
      manager->cards->value.erase(it);
    }
  }
  if (!card || !card->card_id) co_return true;
  auto token =
      co_await get_dingtalk_access_token(manager->token_override, card->client_id, card->client_secret);
  if (!token) {
    TLOG_WARN(kTarget, "[reply-manager] fail_card via dispatch failed: {}", token.error().full_text());
    co_return false;
  }
  const nlohmann::json body = {{"outTrackId", *card->card_id},
                               {"cardData",
                                {{"cardParamMap",
                                  {{"flowStatus", "5"},
                                   {"msgContent", kCardFailureText},
                                   {"staticMsgContent", ""},
                                   {"sys_full_json_obj", "{\"order\":[\"msgContent\"]}"},
                                   {"config", "{\"autoLayout\":true}"}}}}},
                               {"cardUpdateOptions", {{"updateCardDataByKey", true}}}};
  auto request = net::HttpRequest::put(dingtalk_api_base_url() + "/v1.0/card/instances");
  with_dingtalk_token_header(request, *token);
  request.json(body.dump());
  shared::DeliveryRecord finish = card_record(shared::DeliveryKind::Finish, *card->card_id, kCardFailureText);
  co_await note_card_delivery(manager, session_id, finish);
  // The card is already out of the map: whatever the platform answers, nothing more is done for it here;
  // the caller learns whether the chat shows the failure.
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  // Named, not a conditional inside the await (g++ 12 destroys such temporaries twice). No answer: left open.
  shared::DeliveryRecord answered = finish;
  if (answer) answered = answer->is_success() ? shared::taken(finish, finish.platform_id) : shared::refused(finish);
  co_await note_card_delivery(manager, session_id, std::move(answered));
  if (!answer || !answer->is_success()) {
    TLOG_WARN(
        kTarget, "[reply-manager] fail_card refused for session {}: {}", session_id,
        answer ? std::to_string(answer->head.status) + " " + answer->text() : answer.error().full_text());
    if (answer && dingtalk_robot_not_in_chat(*answer)) co_await note_chat_refuses(manager, session_id, true);
    co_return false;
  }
  {
    auto guard = co_await manager->failed_in_card->mutex.lock();
    manager->failed_in_card->value.insert(session_id);
  }
  co_return true;
}

async::Task<void> finish_card_with_ask(std::shared_ptr<ReplyManager> manager, CardAsk ask) {
  const std::string text = unicode::trim(ask.prompt).empty() ? std::string(kDefaultAskText) : ask.prompt;
  const std::string key = dingtalk_turn_key(ask.session_id, ask.run_id);
  std::optional<ActiveCard> card;
  {
    auto guard = co_await manager->cards->mutex.lock();
    auto it = manager->cards->value.find(key);
    if (it == manager->cards->value.end() || it->second.run_id != ask.run_id) co_return;
    if (!unicode::trim(it->second.content).empty()) it->second.content += "\n\n";
    it->second.content += text;
    card = std::move(it->second);
    manager->cards->value.erase(it);
  }
  if (card->card_id) {
    DingtalkCardHandle handle{*card->card_id, card->streaming_started};
    shared::DeliveryRecord finish = card_record(shared::DeliveryKind::Finish, *card->card_id, card->content);
    co_await note_card_delivery(manager, ask.session_id, finish);
    // The question is on the card whether or not the close got through; the next card carries on.
    auto closed = co_await dingtalk_finish_ai_card(manager->token_override, card->client_id, card->client_secret,
                                                   card->content, handle);
    shared::DeliveryRecord answered = completed(std::move(finish), closed);
    co_await note_card_delivery(manager, ask.session_id, std::move(answered));
  }
  {
    auto guard = co_await manager->card_sequences->mutex.lock();
    manager->card_sequences->value[key] += 1;
  }
  co_await remove_flags(manager->stream_flags, key);
}

async::Task<void> deliver_follow_up_ask_card(std::shared_ptr<ReplyManager> manager, CardAsk ask) {
  TLOG_INFO(kTarget, "[reply-manager] delivering follow-up ask card session={}", ask.session_id);
  // A turn without a card (its creation failed) would ask nobody: the question goes as plain text.
  const bool carded = co_await has_bound_card(manager, ask.session_id, ask.run_id);
  const std::string session_id = ask.session_id;
  std::string text = unicode::trim(ask.prompt).empty() ? std::string(kDefaultAskText) : ask.prompt;
  auto send_text = manager->send_text;
  co_await finish_card_with_ask(std::move(manager), std::move(ask));
  if (carded || !send_text) co_return;
  const bool sent = co_await send_text(session_id, std::move(text));
  if (!sent) TLOG_WARN(kTarget, "[reply-manager] ask text fallback failed session={}", session_id);
}

}  // namespace tarvo::connector::im::dingtalk
