#include "web_api/channels/dingtalk/dingtalk_inbound.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/session_router.h"
#include "logging/logging.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_inbound.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace dingtalk = connector::im::dingtalk;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::dingtalk";
constexpr auto kDingtalk = connector::im::dingtalk::kDingtalkPlatform;

}  // namespace

nlohmann::json dingtalk_inbound_metadata(const im::shared::ImInboundMessage& message,
                                         std::chrono::system_clock::time_point received) {
  nlohmann::json target{{"conversationType", message.one_to_one ? "private" : "group"}};
  // The chat's session webhook goes with the queued message (valid for a while after it came), so that
  // a restart can still answer, or tell the chat that the turn was lost, when no card can be made.
  if (message.extra3 && !message.extra3->empty()) {
    target[kDingtalkSessionWebhookKey] = *message.extra3;
    target[kDingtalkSessionWebhookExpiresKey] =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (received + kDingtalkSessionWebhookValidity).time_since_epoch())
            .count();
  }
  return {{"source", {{"platform", "dingtalk"}, {"messageId", message.message_id}}},
          {"dingtalkReplyTarget", std::move(target)}};
}

async::Task<void> handle_dingtalk_inbound(im::shared::ImInboundMessage m, DingtalkInboundInputs in,
                                          std::shared_ptr<im::shared::SessionsState> router) {
  const bool is_private = m.one_to_one;
  // Arguments of awaited calls are named first: g++ 12 mishandles temporaries inside co_await.
  std::string account = in.robot_code;
  std::string source = "dingtalk";
  std::string new_label =
      is_private ? m.sender_name : channel_group_title(kDingtalkGroupTitlePrefix, m.chat_id);
  auto resolved = co_await resolve_channel_conversation(in.state, *router, m, std::move(account),
                                                        std::move(source), std::move(new_label));
  if (!resolved) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve DingTalk session: {}", resolved.error().full_text());
    co_return;
  }
  const std::string conversation_id = *resolved;

  dingtalk::DingtalkSessionRoute route{m.account, m.reply_key, m.extra3};
  co_await in.connector->record_session_route(conversation_id, std::move(route));
  nlohmann::json metadata = dingtalk_inbound_metadata(m);
  // What is said about this message (its answer, its notices) goes through its own webhook.
  if (auto own = dingtalk_message_webhook_of(metadata))
    co_await in.connector->record_message_webhook(conversation_id, std::move(own->message_id),
                                                  std::move(own->webhook), own->valid_until);
  im::dingtalk::DingtalkReplyContext reply;
  reply.target =
      is_private
          ? im::dingtalk::DingtalkCardTarget{im::dingtalk::DingtalkCardTarget::Kind::Private, m.sender_id}
          : im::dingtalk::DingtalkCardTarget{im::dingtalk::DingtalkCardTarget::Kind::Group, m.chat_id};
  reply.client_id = in.app_key;
  reply.client_secret = in.app_secret;
  reply.robot_code = in.robot_code;
  reply.thinking =
      im::dingtalk::DingtalkThinkingMessage{m.extra1 && !m.extra1->empty() ? *m.extra1 : m.message_id,
                                            m.extra2 && !m.extra2->empty() ? *m.extra2 : m.chat_id};
  co_await im::dingtalk::register_reply_context(in.reply_manager, conversation_id, std::move(reply));
  if (auto routes = agent_slots(*in.state).channel_subscribers.at(kDingtalk); routes && in.run_events)
    routes->set(conversation_id, *in.run_events);
  upsert_channel_conversation(*channel_slots(*in.state).conversations.at(kDingtalk), kDingtalk,
                              conversation_id, is_private, m.chat_id, m.sender_name, in.robot_code,
                              kDingtalkGroupTitlePrefix);
  emit_channel_message_event(*in.state, "dingtalk", conversation_id, m.sender_name, m.text);

  DingtalkDownloadOutcome downloads;
  if (!m.files.empty())
    downloads = co_await download_dingtalk_attachments(in.downloads, m.message_id, m.account, m.files);
  if (downloads.saved.empty() && unicode::trim(m.text).empty() && !m.files.empty()) {
    const bool carded = co_await im::dingtalk::send_feedback_card_task(in.reply_manager, conversation_id,
                                                                       kAttachmentsAllFailedReply);
    if (!carded) {
      // The card failed the way the download did: the session webhook takes the notice as text.
      im::shared::OutboundMessage notice = im::shared::outbound::Text{kAttachmentsAllFailedReply};
      const runtime::events::ImReplyTarget target{conversation_id, m.chat_id};
      auto sent = co_await in.connector->send(target, std::move(notice));
      if (!sent)
        TLOG_WARN(kTarget, "[web-api] attachment failure notice not delivered session={}: {}", conversation_id,
                  sent.error().display());
    }
    co_return;
  }
  std::shared_ptr<im::shared::ImConnector> replies = in.connector;
  if (co_await resolve_pending_from_im_reply(in.state, std::move(replies), conversation_id, m.chat_id, m.text,
                                             std::nullopt))
    co_return;

  ImInboundTurn turn = inbound_message_turn(m, conversation_id, std::move(downloads.saved), downloads.failed,
                                            in.state, in.connector, kDingtalk);
  turn.message_metadata = std::move(metadata);
  turn.suppression = channel_slots(*in.state).suppression.at(kDingtalk);
  turn.receipt = m.receipt;
  turn.reply_to_message_id = m.message_id;
  // The turn runs on its own; the loop goes on with the next message.
  auto executor = co_await boost::asio::this_coro::executor;
  channel_slots(*in.state).turn_tasks->spawn(executor, queue_im_message(std::move(turn)));
}

async::Task<void> run_dingtalk_inbound_loop(DingtalkInboundInputs in) {
  auto loaded = co_await load_channel_router(in.state, in.sessions_path);
  if (!loaded) {
    TLOG_ERROR(kTarget, "[web-api] failed to load DingTalk session router: {}", loaded.error().full_text());
    co_return;
  }
  auto router = std::make_shared<im::shared::SessionsState>(std::move(*loaded));
  while (auto message = co_await in.stream->next()) {
    if (in.cancel.is_cancelled()) co_return;
    // DingTalk redelivers a CALLBACK it thinks unacknowledged: one turn per message id.
    if (in.dedup && !co_await im::shared::dedup_check_and_insert(*in.dedup, message->message_id)) {
      TLOG_DEBUG(kTarget, "[web-api/dingtalk] duplicate msg_id {}, skipping", message->message_id);
      continue;
    }
    co_await handle_dingtalk_inbound(std::move(*message), in, router);
  }
}

}  // namespace tarvo::web_api
