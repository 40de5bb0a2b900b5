/*
 * Takes WhatsApp messages from a stream one by one, maps each chat to a conversation and starts a
 * turn for what is left to answer. The reading loop records the reply address and the event sink
 * before it spawns the turn, since the turn's output depends on both. Turns run beside the loop;
 * the shared set of running sessions admits one per conversation. The set of streamed sessions
 * tells a finished turn whether its answer still has to be sent.
 */
#include "web_api/channels/whatsapp_inbound.h"

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent_runtime/headless_turn.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/whatsapp/connector.h"
#include "logging/logging.h"
#include "runtime/pending/pending_chat_request.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_entry.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
using runtime::ImPlatform;

constexpr const char* kTarget = "app_lib::web_api::channels";

// The signed-in user's store wins and the boot store is the fallback. The result can still be
// null, which the reading loop checks for each message.
std::shared_ptr<storage::file_store::FileStore> file_store_of(const WebApiState& state) {
  std::shared_ptr<storage::file_store::FileStore> store;
  if (core(state).user_storage) store = core(state).user_storage->file_store();
  if (!store) store = core(state).boot.root_store;
  return store;
}

async::Task<void> send_text(std::shared_ptr<im::ImConnector> connector, runtime::ImReplyTarget target,
                            std::string text) {
  im::OutboundMessage message = im::outbound::Text{std::move(text)};
  (void)co_await connector->send(std::move(target), std::move(message));
}

// Erasing both reads and clears the mark, so it counts for one turn. Without a set, or when its
// lock yields nothing, the answer counts as not streamed and is sent at the turn's end.
bool take_streamed(const std::shared_ptr<WhatsappStreamedSessions>& streamed, const std::string& id) {
  if (!streamed) return false;
  auto guard = streamed->lock();
  if (!guard) return false;
  return (*guard)->erase(id) > 0;
}

// Frees the conversation for its next turn. Each path of run_whatsapp_turn that returns after
// claiming the session has to come through here, or later messages would keep getting the busy
// text.
async::Task<void> leave(std::shared_ptr<RunningImTurns> running, std::string id) {
  auto guard = co_await running->mutex.lock();
  running->sessions.erase(id);
}

}  // namespace

// Claims the conversation, runs the turn to its end, sends what streaming has not delivered, then
// releases the claim. Turn and pointers are taken by value because the coroutine outlives the loop
// step that spawned it.
async::Task<void> run_whatsapp_turn(WhatsappTurn turn, std::shared_ptr<WebApiState> state,
                                    std::shared_ptr<im::ImConnector> connector,
                                    std::shared_ptr<WhatsappStreamedSessions> streamed) {
  const runtime::ImReplyTarget target{turn.conversation_id, turn.chat_id};
  auto running = channel_slots(*state).running_im_turns;
  {
    auto guard = co_await running->mutex.lock();
    // emplace checks and claims in one step under the lock: of two messages arriving together, the
    // first inserts and runs, the second gets false and the busy text.
    if (!running->sessions.emplace(turn.conversation_id, turn.sender_id).second) {
      // Unlocks before the send, so a slow network call does not block the other conversations'
      // turns.
      guard = {};
      std::string busy = kWhatsappBusyText;
      co_await send_text(connector, target, std::move(busy));
      co_return;
    }
  }
  // The turn: the IM item of the message on the one run road, WhatsApp as its origin and its output.
  ImInboundTurn inbound;
  inbound.session_id = turn.conversation_id;
  inbound.external_conversation_key = turn.chat_id;
  inbound.sender_label = turn.sender_name;
  inbound.sender_id = turn.sender_id;
  inbound.turn_text = turn.turn_text;
  inbound.attachments = turn.attachments;
  inbound.platform = ImPlatform::Whatsapp;
  runtime::PendingItem item = im_pending_item(inbound);
  RunRequest request = RunRequest::im(runtime::chat_request_for_item(turn.conversation_id, item));
  auto started = co_await enter_run(state, std::move(request));
  // A run that was not entered has no outcome to wait for: the claim is released first, then the
  // reason goes to the chat.
  if (!started) {
    co_await leave(running, turn.conversation_id);
    std::string refused = started.error().message;
    co_await send_text(connector, target, std::move(refused));
    co_return;
  }
  RunOutcome outcome = co_await await_run_end(std::move(*started));
  // Taken before the outcome is looked at, so a failed turn clears its mark too and the next
  // turn's answer is not held back by it.
  const bool was_streamed = take_streamed(streamed, turn.conversation_id);
  const agent_runtime::HeadlessTurnResult* answer = outcome.answer();
  if (outcome.failed()) {
    // The run's own failure text comes first, then the error in the answer, else an empty string.
    // It goes to the log; the chat gets a failure message without it.
    const std::string error = outcome.failure_text()    ? *outcome.failure_text()
                              : answer && answer->error ? *answer->error
                                                        : std::string();
    TLOG_WARN(kTarget, "[web-api] WhatsApp turn failed session={}: {}", turn.conversation_id, error);
    im::OutboundMessage failed = im::outbound::AiCardFail{};
    (void)co_await connector->send(target, std::move(failed));
  } else if (answer && !was_streamed && !unicode::trim(answer->result).empty()) {
    im::OutboundMessage final_answer = im::outbound::Markdown{answer->result};
    (void)co_await connector->send(target, std::move(final_answer));
  }
  // Released after the reply is out, so a message arriving during that send is still told the
  // conversation is busy.
  co_await leave(running, turn.conversation_id);
}

// The router is loaded once and then kept in memory; if that load fails, no message is read. The
// state is held weakly between messages, so waiting on the stream does not keep it alive, and the
// loop ends once the state is gone.
async::Task<void> route_whatsapp_inbound(fs::path sessions_path, std::weak_ptr<WebApiState> weak,
                                         im::ImInboundStream stream,
                                         std::shared_ptr<im::whatsapp::WhatsappConnector> connector,
                                         async::Sender<HostEvent> events,
                                         std::shared_ptr<WhatsappStreamedSessions> streamed,
                                         std::shared_ptr<WhatsappStreamedSessions> followed) {
  im::SessionsState router;
  {
    auto state = weak.lock();
    if (!state) co_return;
    auto store = file_store_of(*state);
    auto load = [sessions_path, store] { return im::load_sessions_state(sessions_path, store.get()); };
    auto loaded = co_await async::run_blocking(std::move(load));
    if (!loaded) {
      TLOG_ERROR(kTarget, "[web-api] failed to load WhatsApp session router: {}", loaded.error().full_text());
      co_return;
    }
    router = std::move(*loaded);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<im::ImConnector> replies = connector;
  while (auto message = co_await stream.next()) {
    auto state = weak.lock();
    if (!state) co_return;
    auto store = file_store_of(*state);
    if (!store) continue;
    const std::string key = im::im_session_key(true, "whatsapp", message->chat_id);
    // A message without a reply key is answered by its own id.
    const std::string reply_to = message->reply_key.empty() ? message->message_id : message->reply_key;
    std::string conversation_id;
    // A known chat keeps its conversation. Ensuring it again passes the sender's current name as
    // label, and a failure there does not stop the message.
    if (auto known = router.sessions.find(key); known != router.sessions.end()) {
      conversation_id = known->second;
      auto ensure = [store, conversation_id, label = message->sender_name] {
        return store->ensure_labeled_conversation(conversation_id, label, "whatsapp");
      };
      (void)co_await async::run_blocking(std::move(ensure));
    } else {
      conversation_id = new_uuid_v4_text();
      auto ensure = [store, conversation_id, label = message->sender_name] {
        return store->ensure_labeled_conversation(conversation_id, label, "whatsapp");
      };
      auto made = co_await async::run_blocking(std::move(ensure));
      // The conversation must exist before the chat is mapped to it, so a failed creation leaves
      // no mapping to a missing conversation. The router is copied into the save, which gives the
      // blocking work its own snapshot.
      if (made) {
        router.insert(key, conversation_id);
        auto save = [router] { return im::save_sessions_state(router); };
        made = co_await async::run_blocking(std::move(save));
      }
      if (!made) {
        TLOG_WARN(kTarget, "[web-api] failed to resolve WhatsApp session: {}", made.error().full_text());
        continue;
      }
    }
    {
      // Each message overwrites the entry, so it describes the conversation's latest one. The
      // write lock is dropped at the end of this block, before any further awaiting.
      auto guard = co_await connector->last_inbound->lock.write();
      connector->last_inbound->value[conversation_id] =
          im::whatsapp::WhatsAppInboundRef{message->chat_id, message->sender_id, reply_to, false};
    }
    // The conversation's events go to this channel's reply forwarding.
    if (auto sinks =
            agent_slots(*state).channel_subscribers.at(static_cast<std::size_t>(ImPlatform::Whatsapp)))
      sinks->set(conversation_id, events);
    if (followed)
      if (auto guard = followed->lock()) (*guard)->insert(conversation_id);
    upsert_channel_conversation(
        *channel_slots(*state).conversations.at(static_cast<std::size_t>(ImPlatform::Whatsapp)),
        ImPlatform::Whatsapp, conversation_id, true, message->chat_id, message->sender_name, "", "");
    emit_channel_message_event(*state, "whatsapp", conversation_id, message->sender_name, message->text);

    std::vector<runtime::ChatAttachmentRef> attachments;
    std::vector<std::string> failed;
    // A file that is gone does not stop the message: its name goes into failed, which the turn
    // text is composed with. If only the size cannot be read, the attachment stays with size 0.
    for (const auto& file : message->files) {
      std::error_code ec;
      if (!fs::exists(file.reference, ec)) {
        TLOG_WARN(kTarget, "[im/whatsapp] attachment path missing file_name={} path={}", file.file_name,
                  file.reference);
        failed.push_back(file.file_name);
        continue;
      }
      const auto size = fs::file_size(file.reference, ec);
      const std::string extension = file.is_file ? download_file_extension(file.reference) : "image";
      attachments.push_back(im::build_im_attachment(file.reference, file.file_name, file.reference,
                                                    ec ? 0 : size, file.is_file, extension, std::nullopt));
    }
    const runtime::ImReplyTarget target{conversation_id, message->chat_id};
    // Two files, both missing, and a blank text leave nothing to run, so the chat gets a fixed
    // reply. With the text "hi" the turn runs and is told of the two failed names.
    if (attachments.empty() && unicode::trim(message->text).empty() && !message->files.empty()) {
      std::string none = kAttachmentsAllFailedReply;
      co_await send_text(replies, target, std::move(none));
      continue;
    }
    std::string chat = message->chat_id;
    std::string text = message->text;
    // A message that answers something the conversation waits for is used up here and starts no
    // turn. This has to come before the spawn, where the same message would meet the busy check.
    if (co_await resolve_pending_from_im_reply(state, replies, conversation_id, std::move(chat),
                                               std::move(text)))
      continue;
    // Braced initializers are evaluated left to right, so the turn text reads attachments before
    // the last one moves them away. Keep that order.
    WhatsappTurn turn{
        conversation_id,
        message->chat_id,
        message->sender_id,
        message->sender_name,
        im::compose_im_turn_text(true, message->sender_name, message->text, attachments, failed),
        std::move(attachments)};
    // Spawned, not awaited: the loop must go on reading while the turn runs, or a reply the turn
    // is waiting for could not reach it.
    async::spawn(executor, run_whatsapp_turn(std::move(turn), state, replies, streamed));
  }
}

}  // namespace tarvo::web_api
