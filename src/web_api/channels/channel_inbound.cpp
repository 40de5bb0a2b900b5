/*
 * Carries the messages of one IM channel into agent turns. The loop loads the map from chats to
 * conversations once, then handles one message at a time: it finds or makes the conversation,
 * announces the message, fetches its attachments, lets the text answer a waiting turn and
 * otherwise queues a new one. The map is a local of the loop, passed down by reference and changed
 * without a lock, which works because the next message is read only after the current one is
 * handled. Queued turns run as tasks of their own.
 */
#include "web_api/channels/channel_inbound.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
constexpr const char* kTarget = "app_lib::web_api";
constexpr int kResolveAttempts = 3;
// Multiplied by the attempt number: 200 ms before the second try and 400 ms before the third, so a
// store that keeps refusing costs about 600 ms of waiting.
constexpr std::chrono::milliseconds kResolveRetryDelay{200};

}  // namespace

// The router is used by reference across the awaits, so the caller must keep it alive and must not
// resolve two messages of one chat at the same time: both would miss the key and each would make a
// conversation.
async::Task<Result<std::string>> resolve_channel_conversation(std::shared_ptr<WebApiState> state,
                                                              im::shared::SessionsState& router,
                                                              im::shared::ImInboundMessage message,
                                                              std::string account, std::string source,
                                                              std::string new_label) {
  // The message's account, taken once as it arrives: the user may have signed in since the last one, and may
  // sign out before this one's conversation is made, which is then made nowhere.
  const std::shared_ptr<const storage::AccountHandle> owner = arriving_account(*state);
  auto store = account_store(*state, owner.get());
  if (!store) co_return fail("conversation store unavailable");
  const std::string key = im::shared::im_session_key(message.one_to_one, account, message.chat_id);
  if (auto it = router.sessions.find(key); it != router.sessions.end()) {
    // Copied out before the await, so that no iterator into the map is held across it.
    const std::string id = it->second;
    auto ensure = [store, id, label = message.sender_name, source] {
      return store->ensure_labeled_conversation(id, label, source);
    };
    (void)co_await async::run_blocking(std::move(ensure));  // an existing chat goes on regardless
    co_return id;
  }
  // A store that refuses the new conversation once (the account's storage was set up again by a sign-in
  // meanwhile) is looked up and asked again before the message is given up.
  std::string id;
  Status ensured;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    if (attempt > 0) {
      TLOG_WARN(kTarget, "[web-api] new {} conversation refused (attempt {}): {}", source, attempt,
                ensured.error().full_text());
      co_await async::sleep_for(kResolveRetryDelay * attempt);
      // Looked up for the same owner as before, so a retry never moves the message to the account
      // that signed in meanwhile.
      store = account_store(*state, owner.get());
      if (!store) co_return fail("conversation store unavailable");
    }
    // Each attempt has a new id; the one that reaches the router belongs to the attempt that
    // succeeded.
    id = new_uuid_v4_text();
    auto ensure = [store, id, new_label, source] {
      return store->ensure_labeled_conversation(id, new_label, source);
    };
    ensured = co_await async::run_blocking(std::move(ensure));
    if (ensured) break;
  }
  // Leaving before the insert keeps the chat unmapped, so its next message tries to make the
  // conversation again.
  if (!ensured) co_return fail(ensured.error());
  router.insert(key, id);  // kept when the save fails: written with the next one
  // The closure saves a copy, so the pool thread never reads the live map.
  auto save = [snapshot = router] { return im::shared::save_sessions_state(snapshot); };
  Status saved = co_await async::run_blocking(std::move(save));
  // The message goes on: a lost mapping costs a new conversation for the chat's next message, not this one.
  if (!saved) TLOG_WARN(kTarget, "[web-api] failed to save {} sessions: {}", source, saved.error().full_text());
  co_return id;
}

async::Task<Result<im::shared::SessionsState>> load_channel_router(std::shared_ptr<WebApiState> state,
                                                           std::filesystem::path path) {
  auto store = account_store(*state, arriving_account(*state).get());
  // Capturing the shared pointer keeps the store alive for the raw pointer passed on, which is
  // null when the account has no store.
  auto load = [path, store] { return im::shared::load_sessions_state(path, store.get()); };
  co_return co_await async::run_blocking(std::move(load));
}

// Fetches the files one after another in the message's order. A failed file is logged and listed
// by name, and the rest are still tried, so every file ends in exactly one of the two lists.
async::Task<DownloadedAttachments> download_channel_attachments(std::string message_id,
                                                                std::vector<im::shared::ImInboundFile> files,
                                                                std::string log_tag, FetchAttachment fetch) {
  DownloadedAttachments out;
  for (auto& file : files) {
    auto stored = co_await fetch(file.reference, download_file_extension(file.file_name));
    if (!stored) {
      TLOG_WARN("app_lib::server::im_attachments",
                "[im/{}] attachment download failed message_id={} file_name={} error={}", log_tag, message_id,
                file.file_name, stored.error().full_text());
      out.failed.push_back(file.file_name);
      continue;
    }
    const std::string path = stored->path.string();
    // The stored path also fills the place where stored_download_record puts a new uuid. The
    // extension is now read from that path, no longer from the sender's file name.
    out.saved.push_back(im::shared::build_im_attachment(path, file.file_name, path, stored->size, file.is_file,
                                                download_file_extension(path), stored->mime_type));
  }
  co_return out;
}

// Returns without queueing a turn in three cases: the conversation cannot be resolved, the message
// held nothing but attachments that all failed, or its text answered a waiting turn. The context
// and the router are references and must outlive the call.
async::Task<void> handle_channel_message(ChannelInboundContext& in, im::shared::SessionsState& router,
                                         im::shared::ImInboundMessage message) {
  const auto& route = in.route;
  auto conversation = co_await resolve_channel_conversation(in.state, router, message, in.account,
                                                            route.platform_key, route.new_label(message));
  if (!conversation) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve {} session: {}", route.log_name,
              conversation.error().full_text());
    co_return;
  }
  const std::string id = *conversation;
  co_await route.record_target(id, message);
  // at() throws for a platform without an entry, so both maps must hold the route's platform
  // before its messages are handled.
  agent_slots(*in.state).channel_subscribers.at(route.platform)->set(id, in.forward);
  upsert_channel_conversation(*channel_slots(*in.state).conversations.at(route.platform), route.platform, id,
                              message.one_to_one, message.chat_id, message.sender_name, in.account,
                              route.group_word);
  emit_channel_message_event(*in.state, route.platform_key, id, message.sender_name, message.text);

  DownloadedAttachments downloads;
  if (!message.files.empty()) downloads = co_await route.download(message);
  // Two failed files with blank text get the fixed reply and no turn. With one file saved, or with
  // text such as "hi", the message goes on and the failed names are handed to the turn.
  if (!message.files.empty() && downloads.saved.empty() && unicode::trim(message.text).empty()) {
    im::shared::OutboundMessage reply = im::shared::outbound::Text{kAttachmentsAllFailedReply};
    runtime::events::ImReplyTarget target{
        id, message.chat_id};  // named: g++ 12 frees temporaries of a co_await too early
    (void)co_await in.connector->send(std::move(target), std::move(reply));
    co_return;
  }
  // In a group only the member whose message started the waiting turn answers for it.
  std::optional<std::string> group_sender;
  if (!message.one_to_one) group_sender = message.sender_id;
  if (co_await resolve_pending_from_im_reply(in.state, in.connector, id, message.chat_id, message.text,
                                             std::move(group_sender)))
    co_return;

  ImInboundTurn turn = inbound_message_turn(message, id, std::move(downloads.saved), downloads.failed,
                                            in.state, in.connector, route.platform);
  turn.receipt = message.receipt;
  // An unset hook leaves the reply id as inbound_message_turn made it.
  if (route.reply_to) turn.reply_to_message_id = route.reply_to(message);
  auto executor = co_await boost::asio::this_coro::executor;
  // The next message need not wait.
  channel_slots(*in.state).turn_tasks->spawn(executor, queue_im_message(std::move(turn)));
}

async::Task<void> run_channel_inbound_loop(ChannelInboundContext context, std::filesystem::path router_path,
                                           CancelToken cancel, NextChannelMessage next,
                                           std::string log_target) {
  auto loaded = co_await load_channel_router(context.state, std::move(router_path));
  // Ending here is deliberate in effect: going on with an empty map would give chats that already
  // have a conversation a new one.
  if (!loaded) {
    TLOG_ERROR(log_target, "[web-api] failed to load {} session router: {}", context.route.log_name,
               loaded.error().full_text());
    co_return;
  }
  im::shared::SessionsState router = std::move(*loaded);
  for (;;) {
    auto message = co_await next();
    // Cancellation is looked at only once next() returns, so a waiting loop ends only when next()
    // does. A message that arrives after the cancel is dropped unhandled.
    if (!message || cancel.is_cancelled()) co_return;
    co_await handle_channel_message(context, router, std::move(*message));
  }
}

}  // namespace tarvo::web_api
