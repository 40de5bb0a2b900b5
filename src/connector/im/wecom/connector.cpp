#include "connector/im/wecom/connector.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"

namespace tarvo::connector::im::wecom {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::wecom";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

async::Task<void> wecom_event_loop(std::string bot_id, std::shared_ptr<ReplyWindows> reply_windows,
                                   std::shared_ptr<std::atomic<bool>> gone, WecomStateReporter report,
                                   async::Clock* clock, async::Sender<WecomInboundMessage> inbound,
                                   async::Receiver<AibotEvent> events) {
  const std::string tag = "[wecom-" + bot_id + "]";
  while (auto event = co_await events.receive()) {
    if (auto* got = std::get_if<aibot_event::Frame>(&*event)) {
      std::string req_id = got->frame.headers.req_id;
      auto parsed = parse_wecom_callback(bot_id, got->frame);
      auto* message = std::get_if<parse_outcome::Message>(&parsed);
      if (!message) continue;
      {
        auto guard = co_await reply_windows->lock.write();
        const auto now = clock->now();
        // Callbacks past any reply window are forgotten as new ones come.
        std::erase_if(reply_windows->by_req, [&](const auto& entry) { return now - entry.second > kWecomReplyWindow; });
        reply_windows->by_req[req_id] = now;
        reply_windows->by_chat[message->message.chat_id] = ReplyWindow{req_id, now};
      }
      // The reply to this message names its callback.
      message->message.extra2 = std::move(req_id);
      // A stream nobody reads any more drops the message; the loop keeps the states flowing.
      // No receipt to hold back: the AI-bot wire acknowledges only frames this side sends (subscription,
      // heartbeat, replies), never a received "aibot_msg_callback", and the platform does not deliver one
      // again; the road queues it durably before any reply goes out.
      (void)co_await inbound.send(std::move(message->message));
      continue;
    }
    bool last = false;
    std::visit(Overloaded{
                   [](aibot_event::Frame&) {},
                   [&](aibot_event::Connected&) {
                     TLOG_INFO(kTarget, "{} authenticated", tag);
                     report(shared::ChannelState::Connected, std::nullopt);
                   },
                   [&](aibot_event::ServerDisconnected& e) {
                     TLOG_WARN(kTarget, "{} kicked out: {}", tag, e.reason);
                     gone->store(true);
                     report(shared::ChannelState::NeedsReauth, e.reason);
                     last = true;
                   },
                   [&](aibot_event::ConnectionDropped& e) {
                     TLOG_INFO(kTarget, "{} connection dropped: {}", tag, e.reason);
                     report(shared::ChannelState::Reconnecting, e.reason);
                   },
                   [&](aibot_event::AuthFailed& e) {
                     TLOG_ERROR(kTarget, "{} auth failed code={} msg={}", tag, e.errcode, e.errmsg);
                     report(shared::ChannelState::ConfigError,
                            fmt::format("auth failed: code={} msg={}", e.errcode, e.errmsg));
                   },
                   [&](aibot_event::Reconnecting& e) {
                     TLOG_INFO(kTarget, "{} reconnecting attempt {}", tag, e.attempt);
                     report(shared::ChannelState::Reconnecting, fmt::format("reconnecting attempt {}", e.attempt));
                   },
                   [&](aibot_event::Exhausted& e) {
                     // Without this the card would show "reconnecting" for a channel that has stopped.
                     gone->store(true);
                     report(e.auth ? shared::ChannelState::ConfigError : shared::ChannelState::Disconnected, e.reason);
                   },
               },
               *event);
    if (last) co_return;
  }
}

}  // namespace

WecomConnector::WecomConnector(std::string bot_id, std::shared_ptr<AibotClient> client,
                               WecomStateReporter reporter)
    : bot_id_(std::move(bot_id)), client_(client), reporter_(std::move(reporter)) {
  sender_.client = std::move(client);
}

async::Task<shared::ConnectorResult<shared::ImInboundStream>> WecomConnector::start(shared::ConnectorStartContext context) {
  auto self = shared_from_this();  // held until the start has finished
  auto [inbound_tx, stream] = shared::make_inbound_stream();
  reporter_(shared::ChannelState::Connecting, std::nullopt);
  auto [events_tx, events_rx] = async::make_channel<AibotEvent>(64);
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, wecom_aibot_reconnect_loop(client_, std::move(events_tx), context.cancel));
  (void)async::spawn(executor, wecom_event_loop(bot_id_, sender_.reply_windows, gone_, reporter_,
                                                client_->clock, std::move(inbound_tx), std::move(events_rx)));
  co_return std::move(stream);
}

async::Task<bool> WecomConnector::has_session_target(std::string session_id) {
  auto guard = co_await targets_lock_.read();
  co_return session_targets_.contains(session_id);
}

async::Task<void> WecomConnector::set_session_target(std::string session_id, std::string chat_id) {
  auto guard = co_await targets_lock_.write();
  session_targets_[std::move(session_id)] = std::move(chat_id);
}

async::Task<shared::ConnectorResult<void>> WecomConnector::send(runtime::events::ImReplyTarget target, shared::OutboundMessage message) {
  auto self = shared_from_this();  // a send may outlive the caller's handle
  if (target.external_conversation_key.empty()) {
    auto guard = co_await targets_lock_.read();
    if (auto it = session_targets_.find(target.session_id); it != session_targets_.end())
      target.external_conversation_key = it->second;
  }
  // An answer (not a notice) the platform refuses is replaced by the failure reply, once.
  const auto* chunk_message = std::get_if<shared::outbound::AiCardChunk>(&message);
  const bool answer = std::holds_alternative<shared::outbound::Markdown>(message) ||
                      (chunk_message && chunk_message->finished);
  const runtime::events::ImReplyTarget resolved = target;
  Status sent;
  if (auto* text = std::get_if<shared::outbound::Text>(&message))
    sent = co_await wecom_send_markdown(sender_, std::move(target), std::move(text->text));
  else if (auto* markdown = std::get_if<shared::outbound::Markdown>(&message))
    sent = co_await wecom_send_markdown(sender_, std::move(target), std::move(markdown->text));
  else if (auto* chunk = std::get_if<shared::outbound::AiCardChunk>(&message))
    sent = co_await send_chunk(std::move(target), std::move(*chunk));
  else {
    {
      // The failure notice replaces whatever of the answer was collected.
      auto guard = co_await stream_mutex_.lock();
      stream_buffers_.erase(target.session_id);
      answered_.insert(target.session_id);
    }
    std::string notice = kWecomFailureReply;
    sent = co_await wecom_send_markdown(sender_, std::move(target), std::move(notice));
  }
  if (answer) {
    auto guard = co_await stream_mutex_.lock();
    if (!sent && aibot_request_not_sent(sent.error()))
      unsent_.insert(resolved.session_id);
    else
      unsent_.erase(resolved.session_id);
  }
  if (sent) co_return shared::ConnectorResult<void>{};
  shared::ConnectorError failed = shared::ConnectorError::transient(sent.error().full_text());
  // A request no session wrote never reached the platform, and one it refused shows nothing; one written
  // whose acknowledgement never came (the connection dropped, the wait ran out) may show in the chat.
  failed.outcome = aibot_request_not_sent(sent.error()) || is_ack_refusal(sent.error())
                       ? shared::ConnectorError::Outcome::Refused
                       : shared::ConnectorError::Outcome::MayHaveTaken;
  // The platform answered and refused (the bot may not answer in this chat): this reply never arrives,
  // whoever waits for it. An answer's failure reply tells the chat in its place when the platform takes
  // that; a refusal of it too, or of a notice, leaves nothing to wait for.
  if (is_ack_refusal(sent.error())) {
    TLOG_WARN(kTarget, "[wecom-{}] reply refused chat={}: {}", bot_id_, resolved.external_conversation_key,
              sent.error().full_text());
    if (answer) {
      std::string notice = kWecomFailureReply;
      Status told = co_await wecom_send_markdown(sender_, resolved, std::move(notice));
      failed.chat_told = static_cast<bool>(told);
      failed.chat_refuses = !told && is_ack_refusal(told.error());
    } else {
      failed.chat_refuses = true;
    }
  }
  co_return tl::unexpected(std::move(failed));
}

async::Task<bool> WecomConnector::answer_waits_for_connection(std::string session_id) {
  auto guard = co_await stream_mutex_.lock();
  const bool unsent = unsent_.erase(session_id) != 0;
  co_return unsent || gone_->load();
}

async::Task<Status> WecomConnector::send_chunk(runtime::events::ImReplyTarget target, shared::outbound::AiCardChunk chunk) {
  enum class Action { None, Notice, Answer } action = Action::None;
  std::string answer;
  {
    auto guard = co_await stream_mutex_.lock();
    auto now = client_->clock->now();
    // One reply per answer: a final after the answer went out (or the failure notice) sends nothing; the next
    // answer begins with its first chunk.
    if (chunk.finished && answered_.contains(target.session_id)) co_return Status{};
    if (!chunk.finished) answered_.erase(target.session_id);
    auto& buffer = stream_buffers_[target.session_id];
    buffer.text += chunk.text;
    if (!buffer.first_chunk) buffer.first_chunk = now;
    if (chunk.finished) {
      answer = std::move(buffer.text);
      buffer.text.clear();
      action = Action::Answer;
    } else if (!buffer.notice_sent && now - *buffer.first_chunk >= buffer.notice_delay) {
      buffer.notice_sent = true;
      action = Action::Notice;
    }
  }
  if (action == Action::None) co_return Status{};
  if (action == Action::Notice) {
    std::string notice = kWecomThinkingNotice;
    co_return co_await wecom_send_markdown(sender_, std::move(target), std::move(notice));
  }
  auto session_id = target.session_id;
  auto result = co_await wecom_send_markdown(sender_, std::move(target), std::move(answer));
  {
    auto guard = co_await stream_mutex_.lock();
    stream_buffers_.erase(session_id);
    // Only an answer the platform took is the answer: after a refused one, a final sent again goes out.
    if (result) answered_.insert(std::move(session_id));
  }
  co_return result;
}

}  // namespace tarvo::connector::im::wecom
