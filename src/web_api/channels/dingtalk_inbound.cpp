#include "web_api/channels/dingtalk_inbound.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/reply_manager.h"
#include "connector/im/shared/session_router.h"
#include "logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace dingtalk = connector::im::dingtalk;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::dingtalk";
constexpr const char* kAllDownloadsFailed = "附件下载全部失败，请重发。";
constexpr auto kDingtalk = runtime::ImPlatform::Dingtalk;
constexpr std::size_t kDingtalkIndex = static_cast<std::size_t>(kDingtalk);

std::shared_ptr<storage::file_store::FileStore> current_store(const WebApiState& state) {
  std::shared_ptr<storage::file_store::FileStore> store;
  if (core(state).user_storage) store = core(state).user_storage->file_store();
  if (!store) store = core(state).boot.root_store;
  return store;
}

std::string first_bytes_at_char(const std::string& text, std::size_t n) {
  std::size_t pos = std::min(n, text.size());
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return text.substr(0, pos);
}

}  // namespace

nlohmann::json dingtalk_inbound_metadata(const im::ImInboundMessage& message) {
  return {{"source", {{"platform", "dingtalk"}, {"messageId", message.message_id}}},
          {"dingtalkReplyTarget", {{"conversationType", message.one_to_one ? "private" : "group"}}}};
}

async::Task<void> handle_dingtalk_inbound(im::ImInboundMessage m, DingtalkInboundInputs in,
                                          std::shared_ptr<im::SessionsState> router) {
  auto store = current_store(*in.state);
  if (!store) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve DingTalk session: conversation store unavailable");
    co_return;
  }
  const bool is_private = m.one_to_one;
  const std::string key = im::im_session_key(is_private, in.robot_code, m.chat_id);
  std::string conversation_id;
  if (auto it = router->sessions.find(key); it != router->sessions.end()) {
    conversation_id = it->second;
    // A conversation deleted in the front end comes back under the same id.
    auto ensure = [store, conversation_id, label = m.sender_name] {
      return store->ensure_labeled_conversation(conversation_id, label, "dingtalk");
    };
    (void)co_await async::run_blocking(std::move(ensure));
  } else {
    conversation_id = new_uuid_v4_text();
    std::string title =
        is_private ? m.sender_name
                   : std::string(kDingtalkGroupTitlePrefix) + " " + first_bytes_at_char(m.chat_id, 8);
    auto ensure = [store, conversation_id, title] {
      return store->ensure_labeled_conversation(conversation_id, title, "dingtalk");
    };
    if (Status made = co_await async::run_blocking(std::move(ensure)); !made) {
      TLOG_WARN(kTarget, "[web-api] failed to resolve DingTalk session: {}", made.error().full_text());
      co_return;
    }
    router->insert(key, conversation_id);
    // A failed save keeps the entry in memory; the next successful save writes it.
    auto save = [snapshot = *router] { return im::save_sessions_state(snapshot); };
    if (Status saved = co_await async::run_blocking(std::move(save)); !saved) {
      TLOG_WARN(kTarget, "[web-api] failed to resolve DingTalk session: {}", saved.error().full_text());
      co_return;
    }
  }

  // Arguments of awaited calls are named first: g++ 12 mishandles temporaries inside co_await.
  dingtalk::DingtalkSessionRoute route{m.account, m.reply_key, m.extra3};
  co_await in.connector->record_session_route(conversation_id, std::move(route));
  nlohmann::json metadata = dingtalk_inbound_metadata(m);
  im::DingtalkReplyContext reply;
  reply.target = is_private ? im::DingtalkCardTarget{im::DingtalkCardTarget::Kind::Private, m.sender_id}
                            : im::DingtalkCardTarget{im::DingtalkCardTarget::Kind::Group, m.chat_id};
  reply.client_id = in.app_key;
  reply.client_secret = in.app_secret;
  reply.robot_code = in.robot_code;
  reply.thinking = im::DingtalkThinkingMessage{m.extra1 && !m.extra1->empty() ? *m.extra1 : m.message_id,
                                               m.extra2 && !m.extra2->empty() ? *m.extra2 : m.chat_id};
  co_await im::register_reply_context(in.reply_manager, conversation_id, std::move(reply));
  if (auto routes = agent_slots(*in.state).channel_subscribers.at(kDingtalkIndex); routes && in.run_events)
    routes->set(conversation_id, *in.run_events);
  upsert_channel_conversation(*channel_slots(*in.state).conversations.at(kDingtalkIndex), kDingtalk,
                              conversation_id, is_private, m.chat_id, m.sender_name, in.robot_code,
                              kDingtalkGroupTitlePrefix);
  emit_channel_message_event(*in.state, "dingtalk", conversation_id, m.sender_name, m.text);

  DingtalkDownloadOutcome downloads;
  if (!m.files.empty())
    downloads = co_await download_dingtalk_attachments(in.downloads, m.message_id, m.account, m.files);
  if (downloads.saved.empty() && unicode::trim(m.text).empty() && !m.files.empty()) {
    co_await im::send_feedback_card_task(in.reply_manager, conversation_id, kAllDownloadsFailed);
    co_return;
  }
  std::shared_ptr<im::ImConnector> replies = in.connector;
  if (co_await resolve_pending_from_im_reply(in.state, std::move(replies), conversation_id, m.chat_id, m.text,
                                             std::nullopt))
    co_return;

  ImInboundTurn turn;
  turn.session_id = conversation_id;
  turn.external_conversation_key = m.chat_id;
  turn.sender_label = m.sender_name;
  turn.sender_id = m.sender_id;
  turn.turn_text =
      im::compose_im_turn_text(is_private, m.sender_name, m.text, downloads.saved, downloads.failed);
  turn.attachments = std::move(downloads.saved);
  turn.message_metadata = std::move(metadata);
  turn.state = in.state;
  turn.connector = in.connector;
  turn.suppression = channel_slots(*in.state).suppression.at(kDingtalkIndex);
  turn.platform = kDingtalk;
  // The turn runs on its own; the loop goes on with the next message.
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, queue_im_message(std::move(turn)));
}

async::Task<void> run_dingtalk_inbound_loop(DingtalkInboundInputs in) {
  auto store = current_store(*in.state);
  auto load = [path = in.sessions_path, store] { return im::load_sessions_state(path, store.get()); };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) {
    TLOG_ERROR(kTarget, "[web-api] failed to load DingTalk session router: {}", loaded.error().full_text());
    co_return;
  }
  auto router = std::make_shared<im::SessionsState>(std::move(*loaded));
  while (auto message = co_await in.stream->next()) {
    if (in.cancel.is_cancelled()) co_return;
    // DingTalk redelivers a CALLBACK it thinks unacknowledged: one turn per message id.
    if (in.dedup && !co_await im::dedup_check_and_insert(*in.dedup, message->message_id)) {
      TLOG_DEBUG(kTarget, "[web-api/dingtalk] duplicate msg_id {}, skipping", message->message_id);
      continue;
    }
    co_await handle_dingtalk_inbound(std::move(*message), in, router);
  }
}

}  // namespace tarvo::web_api
