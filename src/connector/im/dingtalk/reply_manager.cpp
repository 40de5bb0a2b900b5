/*
 * Keeps the reply state of DingTalk chats, turns and cards behind coroutine functions that lock
 * one map, look up or change it, and let go; none here holds two locks at once. Reply contexts and
 * the refusal and failure marks go by session id, cards and thinking records by turn key, and the
 * line feed in that key is what leads from a turn back to its session. A thinking record is stored
 * when the reaction goes up and taken out once by the recall, which calls DingTalk only after its
 * lock is released.
 */
#include "connector/im/dingtalk/reply_manager.h"

#include <utility>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/sha256.h"
#include "connector/im/dingtalk/card.h"
#include "logging/logging.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::reply_manager";

// Empties one of the manager's guarded values under its own lock.
template <class T>
async::Task<void> clear_locked(std::shared_ptr<AsyncLocked<T>> locked) {
  // The shared pointer is taken by value, so the coroutine keeps the mutex and the value alive
  // while it waits, even if the manager goes away meanwhile.
  auto guard = co_await locked->mutex.lock();
  locked->value = T{};
}

}  // namespace

std::shared_ptr<ReplyManager> new_reply_manager(std::shared_ptr<async::Clock> clock) {
  auto manager = std::make_shared<ReplyManager>();
  // The system clock comes by reference and is not ours to free, so its shared pointer gets a
  // deleter that does nothing.
  manager->clock =
      clock ? std::move(clock) : std::shared_ptr<async::Clock>(&async::system_clock(), [](auto*) {});
  return manager;
}

// Everything that files or finds a turn must build its key here: session "s1" and run "r7" give
// "s1\nr7". The prefix search and the cut in this file rely on the session id itself holding no
// line feed.
std::string dingtalk_turn_key(std::string_view session_id, std::string_view run_id) {
  std::string key(session_id);
  key += '\n';
  key += run_id;
  return key;
}

async::Task<void> set_reply_credentials(std::shared_ptr<ReplyManager> manager,
                                        DingtalkCredentials credentials) {
  // The whole set is replaced under one lock, so a reader holding that lock never sees an old key
  // beside a new secret.
  auto guard = co_await manager->credentials->mutex.lock();
  manager->credentials->value = std::move(credentials);
}

// Another task can run between two of these steps and find the cards gone while the contexts are
// still there. The clock and the two callbacks stay as they are. A new guarded map in the manager
// needs its own line here, or its entries outlive the channel stop.
async::Task<void> clear_reply_manager(std::shared_ptr<ReplyManager> manager) {
  co_await clear_locked(manager->cards);
  co_await clear_locked(manager->contexts);
  co_await clear_locked(manager->credentials);
  co_await clear_locked(manager->stream_flags);
  co_await clear_locked(manager->card_sequences);
  co_await clear_locked(manager->session_texts);
  co_await clear_locked(manager->thinking_records);
  co_await clear_locked(manager->uncarded_texts);
  co_await clear_locked(manager->refusing_sessions);
  co_await clear_locked(manager->finish_refused);
  co_await clear_locked(manager->failed_in_card);
}

async::Task<bool> take_failed_in_card(std::shared_ptr<ReplyManager> manager, std::string session_id) {
  auto guard = co_await manager->failed_in_card->mutex.lock();
  // The erase count is both the answer and the clearing, in one step under the lock: of two
  // callers asking at the same time only one gets true, and a session without a mark gives false.
  co_return manager->failed_in_card->value.erase(session_id) != 0;
}

async::Task<bool> take_finish_refused(std::shared_ptr<ReplyManager> manager, std::string session_id) {
  auto guard = co_await manager->finish_refused->mutex.lock();
  co_return manager->finish_refused->value.erase(session_id) != 0;
}

async::Task<void> note_card_delivery(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                     shared::DeliveryRecord record) {
  // A null manager or an unset callback makes this a no-op. Otherwise the callback is awaited, so
  // the caller resumes only once it has finished.
  if (manager && manager->note_delivery) co_await manager->note_delivery(std::move(session_id), std::move(record));
}

async::Task<void> note_chat_refuses(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    bool refuses) {
  auto guard = co_await manager->refusing_sessions->mutex.lock();
  if (refuses)
    manager->refusing_sessions->value.insert(std::move(session_id));
  else
    manager->refusing_sessions->value.erase(session_id);
}

async::Task<bool> chat_refuses(std::shared_ptr<ReplyManager> manager, std::string session_id) {
  auto guard = co_await manager->refusing_sessions->mutex.lock();
  co_return manager->refusing_sessions->value.contains(session_id);
}

async::Task<void> register_reply_context(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                         DingtalkReplyContext context) {
  auto guard = co_await manager->contexts->mutex.lock();
  manager->contexts->value.insert_or_assign(std::move(session_id), std::move(context));
}

async::Task<std::optional<DingtalkReplyContext>> reply_context(std::shared_ptr<ReplyManager> manager,
                                                               std::string session_id) {
  auto guard = co_await manager->contexts->mutex.lock();
  auto it = manager->contexts->value.find(session_id);
  if (it == manager->contexts->value.end()) co_return std::nullopt;
  // Returns a copy, so the caller can go on using it after the lock is released, even if the chat
  // is registered again or the maps are cleared.
  co_return it->second;
}

async::Task<bool> send_feedback_card_task(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                          std::string text) {
  co_return co_await send_dingtalk_feedback_card(std::move(text), std::move(manager), std::move(session_id));
}

// The same three inputs give the same id, so it can be worked out again without being stored. The
// zero byte between the parts keeps session "ab" with run "c" apart from session "a" with run
// "bc". The result has 41 characters: the 9 of the prefix and 32 hex digits.
std::string build_card_id(std::string_view session_id, std::string_view run_id, std::uint32_t sequence) {
  std::string text(session_id);
  text += '\0';
  text += run_id;
  // Sequence 0 adds nothing to the hashed text, so a turn's first id depends on session and run
  // alone; sequence 1 hashes session, run and "1".
  if (sequence != 0) {
    text += '\0';
    text += std::to_string(sequence);
  }
  Sha256 hasher;
  hasher.update(text);
  return "card_run_" + hasher.finish_hex().substr(0, 32);
}

async::Task<bool> has_bound_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                 std::string run_id) {
  auto guard = co_await manager->cards->mutex.lock();
  auto it = manager->cards->value.find(dingtalk_turn_key(session_id, run_id));
  // The key already contains the run id, but store_active_card takes key and card separately
  // without comparing them, so the card's own run id is checked as well.
  co_return it != manager->cards->value.end() && it->second.run_id == run_id;
}

async::Task<bool> has_session_card(std::shared_ptr<ReplyManager> manager, std::string session_id) {
  auto guard = co_await manager->cards->mutex.lock();
  co_return find_session_card_key(manager->cards->value, session_id).has_value();
}

// The card gets its own copy of the app key and secret, so credentials set later do not change a
// card already delivered. The content stays empty for the caller to fill.
ActiveCard delivered_card(const DingtalkReplyContext& context, std::string run_id, std::string card_id,
                          bool streaming_started) {
  ActiveCard card;
  card.client_id = context.client_id;
  card.client_secret = context.client_secret;
  card.run_id = std::move(run_id);
  card.card_id = std::move(card_id);
  card.streaming_started = streaming_started;
  return card;
}

async::Task<void> store_active_card(std::shared_ptr<ReplyManager> manager, std::string turn_key,
                                    ActiveCard card) {
  {
    // A new card of the session: an earlier card's failure is no outcome of its turn.
    auto guard = co_await manager->failed_in_card->mutex.lock();
    // Cuts the session id out of the turn key: "s1\nr7" gives "s1". This must come before the key
    // is moved into the card map below.
    manager->failed_in_card->value.erase(turn_key.substr(0, turn_key.find('\n')));
  }
  auto guard = co_await manager->cards->mutex.lock();
  manager->cards->value.insert_or_assign(std::move(turn_key), std::move(card));
}

// The line feed at the end of the prefix keeps session "s1" from matching a key of session "s10".
// With several cards, the one whose run id sorts first is returned, which need not be the newest.
std::optional<std::string> find_session_card_key(const std::map<std::string, ActiveCard>& cards,
                                                 std::string_view session_id) {
  std::string prefix(session_id);
  prefix += '\n';
  for (const auto& [key, card] : cards)
    if (key.starts_with(prefix)) return key;
  return std::nullopt;
}

async::Task<void> record_dingtalk_thinking(std::shared_ptr<ReplyManager> manager, std::string turn_key,
                                           DingtalkReplyContext context) {
  auto guard = co_await manager->thinking_records->mutex.lock();
  manager->thinking_records->value.insert_or_assign(std::move(turn_key), std::move(context));
}

async::Task<void> dingtalk_recall_thinking(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                           std::string run_id) {
  std::optional<DingtalkReplyContext> record;
  {
    // The record is moved out and erased under the lock, and the block ends before the network
    // call, so a slow recall holds up no other turn and a second recall of the same turn finds
    // nothing to do.
    auto guard = co_await manager->thinking_records->mutex.lock();
    auto it = manager->thinking_records->value.find(dingtalk_turn_key(session_id, run_id));
    if (it != manager->thinking_records->value.end()) {
      record = std::move(it->second);
      manager->thinking_records->value.erase(it);
    }
  }
  // A context without a thinking message, such as the greeting's, has no reaction to take down;
  // its record is gone by now all the same.
  if (!record || !record->thinking) co_return;
  auto recalled =
      co_await dingtalk_thinking_emotion(record->robot_code, "recall", record->client_id,
                                         record->client_secret, manager->token_override, *record->thinking);
  // A failed recall is only logged, so it cannot disturb the turn that asked for it.
  if (!recalled)
    TLOG_WARN(kTarget, "[dingtalk-thinking] recall failed session={} run={}: {}", session_id, run_id,
              recalled.error().full_text());
  else
    TLOG_INFO(kTarget, "[dingtalk-thinking] recalled session={} run={}", session_id, run_id);
}

}  // namespace tarvo::connector::im::dingtalk
