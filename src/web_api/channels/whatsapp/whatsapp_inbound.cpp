#include "web_api/channels/whatsapp/whatsapp_inbound.h"

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/platform_id.h"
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

namespace fs = std::filesystem;
namespace im = connector::im;
using runtime::events::ImPlatform;

constexpr const char* kTarget = "app_lib::web_api::channels";

async::Task<void> send_text(std::shared_ptr<im::shared::ImConnector> connector, runtime::events::ImReplyTarget target,
                            std::string text) {
  im::shared::OutboundMessage message = im::shared::outbound::Text{std::move(text)};
  (void)co_await connector->send(std::move(target), std::move(message));
}

}  // namespace

async::Task<void> route_whatsapp_inbound(fs::path sessions_path, std::weak_ptr<WebApiState> weak,
                                         im::shared::ImInboundStream stream,
                                         std::shared_ptr<im::whatsapp::WhatsappConnector> connector,
                                         async::Sender<HostEvent> events,
                                         std::shared_ptr<ReplySuppressionSet> streamed,
                                         std::shared_ptr<WhatsappStreamedSessions> followed,
                                         std::shared_ptr<const std::atomic<bool>> stopping) {
  im::shared::SessionsState router;
  {
    auto state = weak.lock();
    if (!state) co_return;
    auto store = account_store(*state, arriving_account(*state).get());
    auto load = [sessions_path, store] { return im::shared::load_sessions_state(sessions_path, store.get()); };
    auto loaded = co_await async::run_blocking(std::move(load));
    if (!loaded) {
      TLOG_ERROR(kTarget, "[web-api] failed to load WhatsApp session router: {}", loaded.error().full_text());
      co_return;
    }
    router = std::move(*loaded);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<im::shared::ImConnector> replies = connector;
  while (auto message = co_await stream.next()) {
    auto state = weak.lock();
    if (!state) co_return;
    // The message's account, taken once as it arrives.
    const std::shared_ptr<const storage::AccountHandle> owner = arriving_account(*state);
    auto store = account_store(*state, owner.get());
    if (!store) continue;
    const std::string key = im::shared::im_session_key(true, "whatsapp", message->chat_id);
    const std::string reply_to = message->reply_key.empty() ? message->message_id : message->reply_key;
    std::string conversation_id;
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
      if (made) {
        router.insert(key, conversation_id);
        auto save = [router] { return im::shared::save_sessions_state(router); };
        made = co_await async::run_blocking(std::move(save));
      }
      if (!made) {
        TLOG_WARN(kTarget, "[web-api] failed to resolve WhatsApp session: {}", made.error().full_text());
        continue;
      }
    }
    {
      auto guard = co_await connector->last_inbound->lock.write();
      connector->last_inbound->value[conversation_id] =
          im::whatsapp::WhatsAppInboundRef{message->chat_id, message->sender_id, reply_to, false};
    }
    // The conversation's events go to this channel's reply forwarding.
    if (auto sinks = agent_slots(*state).channel_subscribers.at(connector::im::whatsapp::kWhatsappPlatform))
      sinks->set(conversation_id, events);
    if (followed)
      if (auto guard = followed->lock()) (*guard)->insert(conversation_id);
    upsert_channel_conversation(*channel_slots(*state).conversations.at(connector::im::whatsapp::kWhatsappPlatform),
                                connector::im::whatsapp::kWhatsappPlatform, conversation_id, true, message->chat_id,
                                message->sender_name, "", "");
    emit_channel_message_event(*state, "whatsapp", conversation_id, message->sender_name, message->text);

    std::vector<runtime::chat::ChatAttachmentRef> attachments;
    std::vector<std::string> failed;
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
      attachments.push_back(im::shared::build_im_attachment(file.reference, file.file_name, file.reference,
                                                    ec ? 0 : size, file.is_file, extension, std::nullopt));
    }
    const runtime::events::ImReplyTarget target{conversation_id, message->chat_id};
    if (attachments.empty() && unicode::trim(message->text).empty() && !message->files.empty()) {
      std::string none = kAttachmentsAllFailedReply;
      co_await send_text(replies, target, std::move(none));
      continue;
    }
    std::string chat = message->chat_id;
    std::string text = message->text;
    if (co_await resolve_pending_from_im_reply(state, replies, conversation_id, std::move(chat),
                                               std::move(text)))
      continue;
    // On file in the conversation's queue before the turn runs, so a stop mid-turn loses nothing.
    ImInboundTurn turn;
    turn.session_id = conversation_id;
    turn.external_conversation_key = message->chat_id;
    turn.sender_label = message->sender_name;
    turn.sender_id = message->sender_id;
    turn.turn_text = im::shared::compose_im_turn_text(true, message->sender_name, message->text, attachments, failed);
    turn.attachments = std::move(attachments);
    turn.state = state;
    turn.connector = replies;
    turn.suppression = streamed;
    turn.platform = connector::im::whatsapp::kWhatsappPlatform;
    // By its platform id a message handed out again is not run twice.
    if (!message->message_id.empty())
      turn.message_metadata = nlohmann::json{
          {"source", {{"platform", std::string(turn.platform.id())}, {"messageId", message->message_id}}}};
    turn.receipt = message->receipt;
    // A message the client read as the channel stops is handed on by the stop; it runs at the next start.
    turn.channel_stopping = stopping;
    channel_slots(*state).turn_tasks->spawn(executor, queue_im_message(std::move(turn)));
  }
}

}  // namespace tarvo::web_api
