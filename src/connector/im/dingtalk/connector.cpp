#include "connector/im/dingtalk/connector.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/cancelled.h"
#include "common/async/channel.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/dingtalk/card_streaming.h"
#include "connector/im/dingtalk/registration.h"
#include "connector/im/dingtalk/stream.h"
#include "connector/im/dingtalk/stream_client.h"

namespace tarvo::connector::im::dingtalk {

namespace {

const char* state_text(RegistrationPollState state) {
  switch (state) {
    case RegistrationPollState::Waiting:
      return "waiting";
    case RegistrationPollState::Success:
      return "success";
    case RegistrationPollState::Fail:
      return "fail";
    case RegistrationPollState::Expired:
      return "expired";
    case RegistrationPollState::Unknown:
      break;
  }
  return "unknown";
}

// Cancels the stream's token once the channel's is cancelled.
async::Task<void> link_tokens(CancelToken channel, CancelToken stream) {
  co_await async::cancelled(channel);
  stream.cancel();
}

}  // namespace

DingtalkConnector::DingtalkConnector(std::string app_key, std::string app_secret, std::string robot_code,
                                     std::shared_ptr<ReplyManager> reply_manager,
                                     StreamStateReporter state_reporter, async::Clock& clock)
    : app_key_(std::move(app_key)),
      app_secret_(std::move(app_secret)),
      robot_code_(std::move(robot_code)),
      reply_manager_(std::move(reply_manager)),
      state_reporter_(std::move(state_reporter)),
      clock_(&clock) {}

async::Task<shared::ConnectorResult<shared::ImInboundStream>> DingtalkConnector::start(
    shared::ConnectorStartContext context) {
  auto [tx, rx] = async::make_channel<shared::ImInboundMessage>(kInboundQueueCapacity);
  CancelToken stream_token;
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, dingtalk_stream_run(app_key_, app_secret_, robot_code_, std::move(tx),
                                                   state_reporter_, stream_token, *clock_));
  (void)async::spawn(executor, link_tokens(context.cancel, stream_token));
  co_return shared::ImInboundStream(std::move(rx));
}

async::Task<shared::ConnectorResult<void>> DingtalkConnector::send(runtime::events::ImReplyTarget target,
                                                                   shared::OutboundMessage message) {
  const std::string session_id = target.session_id;
  auto sent = co_await send_to_chat(std::move(target), std::move(message));
  // A chat DingTalk refuses the robot in (removed from the group) shows nothing more: nobody waits there.
  if (!sent && reply_manager_ && co_await chat_refuses(reply_manager_, session_id))
    sent.error().chat_refuses = true;
  co_return sent;
}

async::Task<shared::ConnectorResult<void>> DingtalkConnector::send_to_chat(
    runtime::events::ImReplyTarget target, shared::OutboundMessage message) {
  auto* chunk = std::get_if<shared::outbound::AiCardChunk>(&message);
  const bool finishing = chunk && chunk->finished;
  if (chunk) {
    // A card that is gone (the channel restarted under the turn) would swallow the text: the caller
    // gives the turn a fresh card or sends the text another way.
    if (!co_await has_session_card(reply_manager_, target.session_id))
      co_return tl::unexpected(shared::ConnectorError::transient("DingTalk session " + target.session_id +
                                                                 " has no AI card to answer in"));
    if (!finishing) {
      co_await reply_stream_task(reply_manager_, target.session_id, std::move(chunk->text), false);
      co_return shared::ConnectorResult<void>{};
    }
    // Answered once the platform has the finished card: a stop before then leaves the outcome to tell.
    const bool finished = co_await finish_reply_stream(reply_manager_, target.session_id, std::move(chunk->text));
    if (!finished) {
      // DingTalk's refusal of the finish is its answer; a finish that got none may have been taken.
      std::string why = "DingTalk did not finish the AI card of session " + target.session_id;
      if (co_await take_finish_refused(reply_manager_, target.session_id))
        co_return tl::unexpected(shared::ConnectorError::fatal(std::move(why)));
      co_return tl::unexpected(shared::ConnectorError::transient(std::move(why)));
    }
    co_return shared::ConnectorResult<void>{};
  }
  std::string body;
  if (std::holds_alternative<shared::outbound::AiCardFail>(message)) {
    if (co_await has_session_card(reply_manager_, target.session_id)) {
      if (!co_await fail_card(reply_manager_, target.session_id))
        co_return tl::unexpected(shared::ConnectorError::transient(
            "DingTalk did not close the AI card of session " + target.session_id + " as failed"));
      co_return shared::ConnectorResult<void>{};
    }
    // The turn's card already shows the failure.
    if (co_await take_failed_in_card(reply_manager_, target.session_id))
      co_return shared::ConnectorResult<void>{};
    // No card of the turn shows it (DingTalk refused the card, or its close): the failure goes as a post
    // through the session webhook, never nothing.
    body = write_session_webhook_text(kCardFailureText);
  } else {
    // Text and Markdown both go as the chat's text message, the answer unchanged.
    body = std::holds_alternative<shared::outbound::Text>(message)
               ? write_session_webhook_text(std::get<shared::outbound::Text>(message).text)
               : write_session_webhook_text(std::get<shared::outbound::Markdown>(message).text);
  }
  const std::string session_id = target.session_id;
  auto webhook = co_await reply_webhook(std::move(target));
  if (!webhook)
    co_return tl::unexpected(shared::ConnectorError::fatal(
        "DingtalkConnector::send(Text|Markdown) requires session_webhook (session " + session_id + ")"));
  auto posted =
      co_await post_session_webhook(*webhook, std::move(body));
  if (!posted) {
    // DingTalk refused the webhook itself (expired, or the robot is no longer in the chat): nothing sent
    // through it arrives, now or after a restart, so nobody waits for it.
    if (session_webhook_refused(posted.error())) {
      shared::ConnectorError refused = shared::ConnectorError::fatal(posted.error().full_text());
      refused.chat_refuses = true;
      co_return tl::unexpected(std::move(refused));
    }
    co_return tl::unexpected(shared::ConnectorError::transient(posted.error().full_text()));
  }
  co_return shared::ConnectorResult<void>{};
}

async::Task<shared::ConnectorResult<shared::RegistrationStart>> DingtalkConnector::begin_registration() {
  auto begun = co_await begin_dingtalk_registration();
  if (!begun) co_return tl::unexpected(shared::ConnectorError::fatal(begun.error().full_text()));
  co_return shared::RegistrationStart{begun->device_code,
                                      begun->user_code,
                                      begun->verification_uri,
                                      begun->verification_uri_complete,
                                      begun->interval_seconds,
                                      begun->expires_in_seconds,
                                      begun->source};
}

async::Task<shared::ConnectorResult<shared::RegistrationStatus>> DingtalkConnector::poll_registration(
    std::string device_code) {
  auto polled = co_await dingtalk_register_app(std::move(device_code));
  if (!polled) co_return tl::unexpected(shared::ConnectorError::fatal(polled.error().full_text()));
  co_return shared::RegistrationStatus{state_text(polled->state), polled->fail_reason};
}

async::Task<void> DingtalkConnector::record_session_route(std::string conversation_id,
                                                          DingtalkSessionRoute route) {
  auto guard = co_await routes_lock_.write();
  routes_.insert_or_assign(std::move(conversation_id), std::move(route));
}

async::Task<void> DingtalkConnector::record_message_webhook(
    std::string conversation_id, std::string message_id, std::string webhook,
    std::chrono::system_clock::time_point valid_until) {
  if (message_id.empty() || webhook.empty()) co_return;
  const auto now = std::chrono::system_clock::now();
  auto guard = co_await routes_lock_.write();
  std::erase_if(message_webhooks_, [&](const auto& entry) { return entry.second.valid_until <= now; });
  message_webhooks_.insert_or_assign(
      std::move(message_id), MessageWebhook{std::move(conversation_id), std::move(webhook), valid_until});
  if (message_webhooks_.size() > kMessageWebhooksKept) {
    auto first_to_expire = std::min_element(
        message_webhooks_.begin(), message_webhooks_.end(),
        [](const auto& a, const auto& b) { return a.second.valid_until < b.second.valid_until; });
    message_webhooks_.erase(first_to_expire);
  }
}

async::Task<std::optional<std::string>> DingtalkConnector::reply_webhook(
    runtime::events::ImReplyTarget target) {
  const auto now = std::chrono::system_clock::now();
  auto guard = co_await routes_lock_.read();
  if (target.reply_to_message_id)
    if (auto own = message_webhooks_.find(*target.reply_to_message_id);
        own != message_webhooks_.end() && own->second.conversation_id == target.session_id &&
        own->second.valid_until > now)
      co_return own->second.webhook;
  if (auto route = routes_.find(target.session_id); route != routes_.end() && route->second.session_webhook)
    co_return *route->second.session_webhook;
  const MessageWebhook* newest = nullptr;
  for (const auto& [id, known] : message_webhooks_)
    if (known.conversation_id == target.session_id && known.valid_until > now &&
        (!newest || known.valid_until > newest->valid_until))
      newest = &known;
  if (newest) co_return newest->webhook;
  co_return std::nullopt;
}

async::Task<std::optional<DingtalkSessionRoute>> DingtalkConnector::session_route(
    std::string conversation_id) {
  auto guard = co_await routes_lock_.read();
  auto it = routes_.find(conversation_id);
  if (it == routes_.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace tarvo::connector::im::dingtalk
