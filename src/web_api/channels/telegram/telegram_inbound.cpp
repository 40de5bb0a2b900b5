// The inbound side of a running Telegram channel: each accepted message finds (or makes) its conversation
// through sessions.json, records where replies and run events go, lists the chat, announces it, downloads
// its files, lets a pending question take the text, and starts the Telegram turn.
#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/inbound_receipt.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/platform_id.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_enqueued.h"
#include "web_api/channels/im_not_queued.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/channels/telegram/telegram_turn_part.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/channels/telegram/telegram_turn.h"
#include "web_api/runs/run_slots.h"
#include "runtime/pending/pending_queue.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace tg = connector::im::telegram;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr int kResolveAttempts = 3;
constexpr std::chrono::milliseconds kResolveRetryDelay{200};


// What each message's step shares with the loop.
struct InboundShared {
  std::string account_key;
  std::shared_ptr<tg::TelegramConnector> connector;
  async::Sender<HostEvent> run_events;
  TelegramDownloadContext downloads;
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<TelegramReplyLanes> reply_lanes;
};

async::Task<void> handle_telegram_inbound(tg::TelegramInboundMessage m, InboundShared in,
                                          std::shared_ptr<im::shared::SessionsState> state_of_sessions) {
  im::shared::SessionsState& sessions = *state_of_sessions;
  // The message is its account's from its arrival: its conversation, its turn and their writes.
  const std::shared_ptr<const storage::AccountHandle> account = arriving_account(*in.state);
  auto store = account_store(*in.state, account.get());
  if (!store) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve Telegram session: conversation store unavailable");
    co_return;
  }
  const std::string key = im::shared::im_session_key(true, in.account_key, m.chat_id);
  std::string conversation_id;
  if (auto it = sessions.sessions.find(key); it != sessions.sessions.end()) {
    conversation_id = it->second;
    // A conversation deleted in the front end comes back under the same id.
    auto ensure = [store, conversation_id, title = m.sender_name] {
      return store->ensure_labeled_conversation(conversation_id, title, "telegram");
    };
    (void)co_await async::run_blocking(std::move(ensure));
  } else {
    // A store that refuses the new conversation once (the account's storage was set up again by a
    // sign-in meanwhile) is looked up and asked again; a message it keeps refusing is told, not dropped.
    std::optional<Error> refused;
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
      if (attempt > 0) {
        co_await async::sleep_for(kResolveRetryDelay * attempt);
        store = account_store(*in.state, account.get());
        if (!store) continue;
      }
      conversation_id = new_uuid_v4_text();
      auto ensure = [store, conversation_id, title = m.sender_name] {
        return store->ensure_labeled_conversation(conversation_id, title, "telegram");
      };
      if (Status made = co_await async::run_blocking(std::move(ensure)); !made) {
        TLOG_WARN(kTarget, "[web-api] failed to resolve Telegram session (attempt {}): {}", attempt + 1,
                  made.error().full_text());
        refused = made.error();
        continue;
      }
      refused.reset();
      break;
    }
    if (refused) {
      co_await im::shared::confirm_once_recorded(m.receipt, false, im::shared::kInboundReceiptWait);
      const runtime::events::ImReplyTarget chat{"", m.chat_id};
      im::shared::OutboundMessage notice =
          im::shared::outbound::Text{std::string(kImNotQueuedPrefix) + kImConversationUnavailableReason};
      (void)co_await in.connector->send(chat, std::move(notice));
      co_return;
    }
    sessions.insert(key, conversation_id);
    auto save = [snapshot = sessions] { return im::shared::save_sessions_state(snapshot); };
    // Kept in memory when the save fails: written with the next one, and the message goes on.
    if (Status saved = co_await async::run_blocking(std::move(save)); !saved)
      TLOG_WARN(kTarget, "[web-api] failed to save Telegram sessions: {}", saved.error().full_text());
  }

  const tg::TelegramChatRoute route{tg::parse_telegram_i64(m.message_id),
                                    tg::parse_telegram_i64(m.chat_id).value_or(0),
                                    tg::parse_telegram_i64(m.sender_id).value_or(0)};
  co_await in.connector->set_chat_route(conversation_id, route);
  if (auto routes = agent_slots(*in.state).channel_subscribers.at(connector::im::telegram::kTelegramPlatform))
    routes->set(conversation_id, in.run_events);
  upsert_channel_conversation(
      *channel_slots(*in.state).conversations.at(connector::im::telegram::kTelegramPlatform),
      connector::im::telegram::kTelegramPlatform, conversation_id, true, m.chat_id, m.sender_name, in.account_key,
      "");
  emit_channel_message_event(*in.state, "telegram", conversation_id, m.sender_name, m.body);

  std::vector<runtime::chat::ChatAttachmentRef> attachments;
  std::vector<std::string> failed;
  for (const auto& a : m.attachments) {
    auto got = co_await download_telegram_attachment(in.downloads, a.file_id, a.file_name,
                                                     a.kind == tg::TelegramInboundAttachment::Kind::Image);
    if (got)
      attachments.push_back(std::move(*got));
    else
      failed.push_back(a.file_name);
  }
  const runtime::events::ImReplyTarget target{conversation_id, m.chat_id};
  if (attachments.empty() && unicode::trim(m.body).empty() && !m.attachments.empty()) {
    im::shared::OutboundMessage notice = im::shared::outbound::Text{kAttachmentsAllFailedReply};
    (void)co_await in.connector->send(target, std::move(notice));
    co_return;
  }
  const bool consumed =
      co_await resolve_pending_from_im_reply(in.state, in.connector, conversation_id, m.chat_id, m.body);
  if (consumed) co_return;

  std::string turn_text = im::shared::compose_im_turn_text(true, m.sender_name, m.body, attachments, failed);
  // In the conversation's durable queue before the poll moves its offset: after a crash the restart
  // answers it (or tells the chat it failed).
  ImInboundTurn queued;
  queued.session_id = conversation_id;
  queued.external_conversation_key = m.chat_id;
  queued.sender_label = m.sender_name;
  queued.sender_id = m.sender_id;
  queued.turn_text = turn_text;
  queued.attachments = attachments;
  queued.platform = connector::im::telegram::kTelegramPlatform;
  queued.message_metadata = nlohmann::json{{"source", {{"platform", "telegram"}, {"messageId", m.message_key}}}};
  const std::optional<std::int64_t> quoted = tg::parse_telegram_i64(m.message_id);
  if (quoted) (*queued.message_metadata)[kTelegramReplyToKey] = {{"messageId", *quoted}};
  // Every notice about this message quotes it, also one a later start sends.
  if (quoted) queued.reply_to_message_id = m.message_id;
  runtime::events::ImReplyTarget own_target = target;
  own_target.reply_to_message_id = queued.reply_to_message_id;
  runtime::events::PendingItem item = im_pending_item(queued);
  const std::string item_id = item.id;
  auto queue = run_slots(*in.state).pending_queue;
  // An update the platform serves again after a crash (the ledger had not caught up with the queue) is
  // still in the queue, put back from pending.json, or was answered from there moments ago: it is not
  // queued twice.
  if (queue) {
    if (item.client_message_id && queue->knows_client_message(conversation_id, *item.client_message_id)) {
      TLOG_INFO(kTarget, "[web-api] Telegram update {} is queued already", m.message_key);
      m.receipt.confirm(true);
      co_return;
    }
  }
  // A message for a conversation whose turn runs (or is still delivering its end) runs nothing: the chat
  // hears that the last one is still being handled. It is queued all the same and stays on file until that
  // notice is in the chat, so that a stop before it went runs the message at the next start.
  const bool occupied = co_await im_conversation_occupied(in.state, conversation_id);
  if (occupied && !queue) {
    co_await im::shared::confirm_once_recorded(m.receipt, false, im::shared::kInboundReceiptWait);
    im::shared::OutboundMessage busy = im::shared::outbound::Text{kTelegramBusyNotice};
    (void)co_await in.connector->send(own_target, std::move(busy));
    co_return;
  }
  std::optional<runtime::pending::EnqueueResult> outcome;
  // The channel's stop aborted the enqueue: the poll keeps the update for the channel that runs next.
  bool cut_off = false;
  if (queue) {
    try {
      outcome = co_await queue->enqueue_pending_item(conversation_id, std::move(item));
    } catch (const boost::system::system_error& e) {
      cut_off = e.code() == boost::asio::error::operation_aborted;
      TLOG_WARN(kTarget, "[web-api] failed to queue Telegram message: {}", e.what());
    } catch (const std::exception& e) {
      TLOG_WARN(kTarget, "[web-api] failed to queue Telegram message: {}", e.what());
    }
  }
  // An enqueue cut off midway (the channel's stop cancels its wait for the file) may have put the message on
  // file all the same: what the queue holds decides. A message on file is answered under its item, which
  // leaves the file with its answer; run beside it, the item would stay and a later start would run or tell
  // a message whose answer the chat already has.
  const EnqueuedAs enqueued = outcome ? enqueued_as(*outcome)
                              : queue ? held_after_cut_enqueue(*queue, conversation_id, item_id)
                                      : EnqueuedAs::NotOnFile;
  m.receipt.confirm(enqueued != EnqueuedAs::NotOnFile);
  // Not on file and cut off: the update comes again, and that delivery answers it (run here as well, the
  // message would be answered twice).
  if (cut_off && enqueued == EnqueuedAs::NotOnFile) co_return;
  if (outcome && !*outcome) {
    TLOG_WARN(kTarget, "[web-api] Telegram message not queued session={}: {}", conversation_id,
              runtime::pending::enqueue_error_debug_text(outcome->error()));
    im::shared::OutboundMessage refusal = im::shared::outbound::Text{im_not_queued_text(outcome->error())};
    (void)co_await in.connector->send(own_target, std::move(refusal));
    co_return;
  }
  const bool waits = enqueued == EnqueuedAs::Waits;
  const bool handed_out = enqueued == EnqueuedAs::HandedOut;
  if (waits || (handed_out && occupied)) {
    TLOG_INFO(kTarget, "[web-api] Telegram update {} for occupied session={}", m.message_key, conversation_id);
    // A task of its own among the channel's turns: a switch of the channel ends this inbound loop, never the
    // notice that the message on file waits for (it goes through the channel that runs then).
    auto executor = co_await boost::asio::this_coro::executor;
    channel_slots(*in.state).turn_tasks->spawn(
        executor, answer_busy_on_file(in.state, in.connector, own_target, item_id, handed_out, m.receipt));
    co_return;
  }
  if (outcome && std::holds_alternative<runtime::pending::enqueue_outcome::AwaitingConfirmation>(**outcome)) {
    im::shared::OutboundMessage notice = im::shared::outbound::Text{kImAwaitingConfirmationNotice};
    (void)co_await in.connector->send(own_target, std::move(notice));
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  TelegramTurnInputs turn{conversation_id,        m.chat_id, m.sender_name, std::move(turn_text),
                          std::move(attachments), in.state,  in.connector,  quoted,
                          in.reply_lanes,          account};
  // Without a queue (a server that has none) the turn runs as before, only not durable.
  std::optional<std::string> queued_id;
  if (handed_out) queued_id = item_id;
  channel_slots(*in.state).turn_tasks->spawn(executor, run_telegram_turn(std::move(turn), std::move(queued_id)));
}

}  // namespace

async::Task<void> run_telegram_inbound_loop(TelegramInboundInputs in) {
  auto store = account_store(*in.state, arriving_account(*in.state).get());
  auto load = [path = in.sessions_path, store] { return im::shared::load_sessions_state(path, store.get()); };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) {
    TLOG_ERROR(kTarget, "[web-api] failed to load Telegram session router: {}", loaded.error().full_text());
    co_return;
  }
  auto sessions = std::make_shared<im::shared::SessionsState>(std::move(*loaded));
  while (auto record = co_await in.inbound.receive()) {
    if (in.cancel.is_cancelled()) co_return;
    // A named value: g++ 12 destroys an aggregate temporary in a co_await's arguments twice.
    InboundShared shared{in.account_key, in.connector, in.run_events, in.downloads, in.state, in.reply_lanes};
    co_await handle_telegram_inbound(std::move(*record), std::move(shared), sessions);
  }
}

}  // namespace tarvo::web_api
