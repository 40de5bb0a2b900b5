#include "connector/im/feishu/connector.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/sha256.h"
#include "connector/im/feishu/card_stream.h"
#include "connector/im/feishu/open_api.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::feishu {

namespace {

inline constexpr std::size_t kInboundQueueCapacity = 256;

}  // namespace

std::string feishu_send_uuid(const std::string& send_key) {
  if (send_key.size() <= kFeishuSendUuidLimit) return send_key;
  return sha256_hex(send_key).substr(0, kFeishuSendUuidLimit);
}

std::string feishu_text_message_body(const std::string& receive_id, const std::string& text,
                                     const std::string& send_key) {
  nlohmann::json content = {{"text", text}};
  nlohmann::json body = {{"receive_id", receive_id},
                         {"msg_type", "text"},
                         {"content", content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}};
  if (!send_key.empty()) body["uuid"] = feishu_send_uuid(send_key);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FeishuConnector::FeishuConnector(FeishuConnectorOptions options) : options_(std::move(options)) {
  auto [tx, rx] = async::make_unbounded_channel<FeishuCardActionJob>();
  card_actions_ = std::move(tx);
  card_action_receiver_ = std::move(rx);
}

async::Task<shared::ConnectorResult<shared::ImInboundStream>> FeishuConnector::start(
    shared::ConnectorStartContext context) {
  auto self = shared_from_this();  // held until the start has finished
  auto [inbound_tx, inbound_rx] = async::make_channel<shared::ImInboundMessage>(kInboundQueueCapacity);
  auto dispatch = std::make_shared<FeishuDispatchInputs>(
      FeishuDispatchInputs{std::move(inbound_tx), *card_actions_, std::make_shared<shared::InboundDedup>(),
                           options_.clock, kFeishuCardAnswerWait, context.cancel});
  auto inputs = std::make_shared<FeishuStreamInputs>();
  inputs->api_base = options_.api_base;
  inputs->app_id = options_.app_id;
  inputs->app_secret = options_.app_secret;
  inputs->dispatch = std::move(dispatch);
  inputs->fragments = std::make_shared<FeishuFragmentCache>();
  inputs->reporter = options_.reporter;
  inputs->cancel = context.cancel;
  inputs->clock = options_.clock;
  auto executor = co_await boost::asio::this_coro::executor;
  async::TaskHandle stream = async::spawn(executor, feishu_stream_connect_loop(std::move(inputs)));
  {
    std::lock_guard lock(stream_mutex_);
    stream_task_ = std::move(stream);
  }
  co_return shared::ImInboundStream(std::move(inbound_rx));
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::stop() {
  std::optional<async::TaskHandle> stream;
  {
    std::lock_guard lock(stream_mutex_);
    stream = std::move(stream_task_);
    stream_task_.reset();
  }
  if (!stream) co_return shared::ConnectorResult<void>{};
  // The channel cancelled the start's token before: the connection closes within its one-second wait. A
  // task still busy after a generous bound (an endpoint request that ignores the token) is aborted.
  if (!co_await async::with_timeout(stream->join(), std::chrono::seconds(10))) {
    stream->abort();
    (void)co_await stream->join();
  }
  co_return shared::ConnectorResult<void>{};
}

async::Task<void> FeishuConnector::set_session_target(std::string session_id, FeishuSessionTarget target) {
  auto guard = co_await targets_lock_.write();
  session_targets_[std::move(session_id)] = std::move(target);
}

async::Task<std::optional<FeishuSessionTarget>> FeishuConnector::session_target(std::string session_id) {
  auto guard = co_await targets_lock_.read();
  auto it = session_targets_.find(session_id);
  if (it == session_targets_.end()) co_return std::nullopt;
  co_return it->second;
}

async::Task<std::optional<async::Receiver<FeishuCardActionJob>>>
FeishuConnector::take_card_action_receiver() {
  auto guard = co_await receiver_lock_.lock();
  auto out = std::move(card_action_receiver_);
  card_action_receiver_.reset();
  co_return out;
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::send(runtime::events::ImReplyTarget target,
                                                                 shared::OutboundMessage message) {
  co_return co_await send_for_turn(std::move(target), std::move(message), std::string());
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::send_for_turn(runtime::events::ImReplyTarget target,
                                                                          shared::OutboundMessage message,
                                                                          std::string turn) {
  auto self = shared_from_this();  // a send may outlive the caller's handle
  if (auto* text = std::get_if<shared::outbound::Text>(&message))
    co_return co_await send_text(std::move(target), text->text, text->send_key);
  if (auto* markdown = std::get_if<shared::outbound::Markdown>(&message))
    co_return co_await send_text(std::move(target), markdown->text, markdown->send_key);
  if (auto* chunk = std::get_if<shared::outbound::AiCardChunk>(&message))
    co_return co_await send_chunk(std::move(target), std::move(*chunk), std::move(turn));
  co_return co_await send_failure(std::move(target), std::move(turn),
                                  std::get<shared::outbound::AiCardFail>(message).send_key);
}

async::Task<std::shared_ptr<FeishuCardStreamer>> FeishuConnector::card_streamer() {
  auto guard = co_await streamer_lock_.lock();
  if (!streamer_) {
    streamer_ = std::make_shared<FeishuCardStreamer>();
    streamer_->token = options_.token;
    streamer_->api_base = options_.api_base;
    streamer_->clock = options_.clock;
    streamer_->card_listener = options_.card_listener;
    streamer_->delivery_listener = options_.delivery_listener;
  }
  co_return streamer_;
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::send_chunk(runtime::events::ImReplyTarget target,
                                                                       shared::outbound::AiCardChunk chunk,
                                                                       std::string turn) {
  auto chat = co_await session_target(target.session_id);
  const std::string key = feishu_card_stream_key(target.session_id, turn);
  if (!chat)
    co_return tl::unexpected(shared::ConnectorError::fatal(
        "FeishuConnector::send no session target for AiCardChunk " + target.session_id));
  // A chat that refused this turn's card (the bot is not in it) is not asked again for each chunk: one
  // card a turn, its end answered with the same refusal.
  bool unreached = false;
  {
    std::lock_guard lock(refused_mutex_);
    // A finished chunk's text is the whole answer (or empty): nothing held before it goes with it.
    if (chunk.finished) uncarded_text_.erase(key);
    // A failed run ends its stream twice (its error, then its done): the card already ended with the failure,
    // and an empty end must not put a new, empty card in the chat.
    if (failed_streams_.erase(key) != 0 && chunk.finished && chunk.text.empty())
      co_return shared::ConnectorResult<void>{};
    unreached = unreached_sessions_.contains(target.session_id);
    if (refused_sessions_.contains(key)) {
      if (chunk.finished) refused_sessions_.erase(key);
      auto refused = shared::ConnectorError::fatal("cardkit chunk: the chat refused this turn's card");
      refused.chat_refuses = true;
      co_return tl::unexpected(std::move(refused));
    }
  }
  auto streamer = co_await card_streamer();
  std::optional<async::Sender<CardStreamMessage>> queue;
  bool carried = false;
  {
    // Held over create and deliver, so two first chunks of one session make one card.
    auto guard = co_await streamer->streams_mutex.lock();
    std::optional<async::Sender<CardStreamMessage>> earlier;
    const bool here = streamer->streams.contains(key);
    // The card the session's turn streamed into before the channel started again is that turn's alone: only
    // the road's whole text it ends with (the answer, or the notice, which name no turn) takes it over,
    // never the text of a turn that runs after the switch, which streams into a card of its own.
    if (!here && turn.empty() && chunk.finished && !chunk.text.empty())
      earlier = co_await take_earlier_stream(target.session_id);
    if (auto it = streamer->streams.find(key); it != streamer->streams.end()) {
      queue = it->second;
    } else if (earlier) {
      // In place of the fragment the card shows.
      streamer->streams.emplace(key, *earlier);
      queue = std::move(*earlier);
      carried = true;
    } else if (unreached && chunk.finished && chunk.text.empty()) {
      // The turn's text never reached the chat in a card: its empty end makes no card now (one that would
      // show nothing and count as the answer); the turn's outcome is told on its own.
      co_return tl::unexpected(
          shared::ConnectorError::transient("cardkit chunk: no card of this turn reached the chat"));
    } else {
      // A delta is the text after the earlier ones: those no card took go first, into the card made now.
      {
        std::lock_guard lock(refused_mutex_);
        if (auto held = uncarded_text_.find(key); held != uncarded_text_.end()) {
          chunk.text.insert(0, held->second);
          uncarded_text_.erase(held);
        }
      }
      nlohmann::json card = feishu_streaming_card();
      // On file from before its delivery (no message id yet): a stop before the delivery's answer leaves a
      // card the next run finishes in place, also when the chat may never have shown it.
      CardCreated created;
      if (streamer->card_listener)
        created = [listener = streamer->card_listener, session = target.session_id](std::string card_id) {
          return listener(session, FeishuCardNote{std::move(card_id), std::string(), kCardSequenceBlock}, false);
        };
      auto delivered = co_await create_and_deliver_card(std::move(card), streamer, *chat, std::move(created));
      if (!delivered) {
        auto failed = shared::ConnectorError::transient("cardkit chunk: " + delivered.error().full_text());
        failed.chat_refuses = feishu_refuses_chat(delivered.error());
        {
          std::lock_guard lock(refused_mutex_);
          if (failed.chat_refuses && !chunk.finished) refused_sessions_.insert(key);
          if (!failed.chat_refuses) unreached_sessions_.insert(target.session_id);
          // Kept for the card a later delta makes once Feishu takes it again.
          if (!failed.chat_refuses && !chunk.finished) uncarded_text_[key] = std::move(chunk.text);
        }
        co_return tl::unexpected(std::move(failed));
      }
      {
        std::lock_guard lock(refused_mutex_);
        unreached_sessions_.erase(target.session_id);
        failure_in_card_.erase(target.session_id);
      }
      // On file before its first update: a stop from now on leaves a card the next run finishes.
      CardStreamStart start{delivered->message_id, 0, 0, static_cast<bool>(streamer->card_listener), false, key};
      if (start.on_file) {
        start.reserved = kCardSequenceBlock;
        // Named before the await: g++ 12 mishandles converted temporaries inside co_await.
        async::Task<void> noting = streamer->card_listener(
            target.session_id, FeishuCardNote{delivered->card_id, delivered->message_id, start.reserved},
            false);
        co_await std::move(noting);
      }
      auto [tx, rx] = async::make_unbounded_channel<CardStreamMessage>();
      co_await spawn_card_stream(streamer, target.session_id, std::move(delivered->card_id), std::move(rx),
                                 std::move(start));
      streamer->streams.emplace(key, tx);
      queue = std::move(tx);
    }
  }
  const bool final = chunk.finished;
  bool adopted = false;
  card_stream::Ended ended;
  if (final) {
    auto [tx, rx] = async::make_oneshot<bool>();
    ended = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
    auto guard = co_await streamer->streams_mutex.lock();
    streamer->endings.insert_or_assign(key, std::move(rx));
    adopted = streamer->adopted.erase(key) != 0;
  }
  // A stream task that has ended drops the chunk (and with it the end's answer: not finished).
  (void)queue->try_send(card_stream::Chunk{std::move(chunk.text), final, std::move(ended), carried});
  queue.reset();
  if (final) {
    auto guard = co_await streamer->streams_mutex.lock();
    streamer->streams.erase(key);
  }
  // The card of an earlier run is this send's to finish: whether it did is known only at its end.
  if (adopted) {
    const std::optional<bool> reached = co_await card_stream_end(target.session_id, turn);
    if (!reached || !*reached) {
      // Feishu did not take the end for now (down, limited): tried again in place later; a card gone or a
      // chat that refuses it is the end of that card.
      bool for_now = false;
      {
        auto guard = co_await streamer->streams_mutex.lock();
        for_now = streamer->ends_refused_for_now.erase(target.session_id) != 0;
      }
      if (for_now)
        co_return tl::unexpected(
            shared::ConnectorError::transient("cardkit: the card of an earlier run was not finished for now"));
      co_return tl::unexpected(
          shared::ConnectorError::fatal("cardkit: the card of an earlier run was not finished"));
    }
  }
  co_return shared::ConnectorResult<void>{};
}

async::Task<shared::ConnectorResult<std::string>> FeishuConnector::deliver_card_again(std::string session_id,
                                                                                     std::string card_id) {
  auto chat = co_await session_target(session_id);
  if (!chat) co_return tl::unexpected(shared::ConnectorError::transient("feishu: no chat known for " + session_id));
  auto streamer = co_await card_streamer();
  auto delivered = co_await deliver_card(std::move(streamer), std::move(*chat), std::move(card_id));
  if (!delivered) {
    auto failed = shared::ConnectorError::transient("cardkit deliver again: " + delivered.error().full_text());
    failed.chat_refuses = feishu_refuses_chat(delivered.error());
    // Feishu's own answer refused the delivery (it names a code); none (down, a bare 5xx) says nothing of it.
    failed.message_refused = !failed.chat_refuses && feishu_answered_with_code(delivered.error());
    co_return tl::unexpected(std::move(failed));
  }
  co_return std::move(*delivered);
}

async::Task<bool> FeishuConnector::adopt_card(std::string session_id, FeishuCardNote card) {
  auto streamer = co_await card_streamer();
  {
    const std::shared_ptr<FeishuCardStreamer>& earlier = options_.earlier_streamer;
    if (earlier) {
      auto guard = co_await earlier->streams_mutex.lock();
      for (const auto& [key, stream] : earlier->streams)
        if (feishu_card_stream_of(key, session_id)) co_return false;
    }
  }
  auto guard = co_await streamer->streams_mutex.lock();
  if (streamer->streams.contains(session_id)) co_return false;
  auto [tx, rx] = async::make_unbounded_channel<CardStreamMessage>();
  CardStreamStart start{card.message_id, card.sequence, 0, false, true, {}};
  co_await spawn_card_stream(streamer, session_id, std::move(card.card_id), std::move(rx), std::move(start));
  streamer->streams.emplace(session_id, std::move(tx));
  streamer->adopted.insert(std::move(session_id));
  co_return true;
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::send_failure(
    runtime::events::ImReplyTarget target, std::string turn, std::string send_key) {
  const std::string key = feishu_card_stream_key(target.session_id, turn);
  {
    std::lock_guard lock(refused_mutex_);
    refused_sessions_.erase(key);
  }
  auto streamer = co_await card_streamer();
  std::optional<async::Sender<CardStreamMessage>> queue;
  card_stream::Ended ended;
  {
    auto guard = co_await streamer->streams_mutex.lock();
    if (auto it = streamer->streams.find(key); it != streamer->streams.end()) {
      queue = std::move(it->second);
      streamer->streams.erase(it);
      streamer->adopted.erase(key);
      auto [tx, rx] = async::make_oneshot<bool>();
      ended = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
      streamer->endings.insert_or_assign(key, std::move(rx));
    }
  }
  {
    std::lock_guard lock(refused_mutex_);
    failed_streams_.insert(key);
    uncarded_text_.erase(key);
    if (queue && !turn.empty()) failure_in_card_.insert(target.session_id);
  }
  if (queue) {
    (void)queue->try_send(card_stream::Fail{std::move(ended)});
    co_return shared::ConnectorResult<void>{};
  }
  // The run's own failure with no card open: the turn's end tells the chat.
  if (!turn.empty()) co_return shared::ConnectorResult<void>{};
  {
    // The turn's card ended with the failure already.
    std::lock_guard lock(refused_mutex_);
    if (failure_in_card_.erase(target.session_id) != 0) co_return shared::ConnectorResult<void>{};
  }
  // The turn failed before any card of it reached the chat: the chat is told in a text of its own, never
  // left with nothing; under the road's key, so that a start that sends it again shows it once.
  co_return co_await send_text(std::move(target), kCardFailureText, std::move(send_key));
}

async::Task<std::optional<async::Sender<CardStreamMessage>>> FeishuConnector::take_earlier_stream(
    std::string session_id) {
  const std::shared_ptr<FeishuCardStreamer>& earlier = options_.earlier_streamer;
  if (!earlier) co_return std::nullopt;
  auto guard = co_await earlier->streams_mutex.lock();
  for (auto it = earlier->streams.begin(); it != earlier->streams.end(); ++it)
    if (feishu_card_stream_of(it->first, session_id)) {
      async::Sender<CardStreamMessage> taken = std::move(it->second);
      earlier->streams.erase(it);
      co_return taken;
    }
  co_return std::nullopt;
}

bool FeishuConnector::take_unreached_card(const std::string& session_id) {
  std::lock_guard lock(refused_mutex_);
  return unreached_sessions_.erase(session_id) != 0;
}

async::Task<bool> FeishuConnector::has_streaming_card(std::string session_id) {
  auto streamer = co_await card_streamer();
  {
    auto guard = co_await streamer->streams_mutex.lock();
    if (streamer->streams.contains(session_id)) co_return true;
  }
  const std::shared_ptr<FeishuCardStreamer>& earlier = options_.earlier_streamer;
  if (!earlier) co_return false;
  auto guard = co_await earlier->streams_mutex.lock();
  for (const auto& [key, stream] : earlier->streams)
    if (feishu_card_stream_of(key, session_id)) co_return true;
  co_return false;
}

async::Task<std::optional<bool>> FeishuConnector::card_stream_end(std::string session_id, std::string turn) {
  auto streamer = co_await card_streamer();
  std::optional<async::OneshotReceiver<bool>> ending;
  {
    auto guard = co_await streamer->streams_mutex.lock();
    auto it = streamer->endings.find(feishu_card_stream_key(session_id, turn));
    if (it == streamer->endings.end()) co_return std::nullopt;
    ending.emplace(std::move(it->second));
    streamer->endings.erase(it);
  }
  auto reached = co_await ending->receive();
  co_return reached&&* reached;
}

async::Task<shared::ConnectorResult<void>> FeishuConnector::send_text(runtime::events::ImReplyTarget target,
                                                                      std::string text, std::string send_key) {
  auto chat = co_await session_target(target.session_id);
  if (!chat)
    co_return tl::unexpected(
        shared::ConnectorError::fatal("FeishuConnector::send no session target for " + target.session_id));
  auto token = co_await options_.token();
  if (!token)
    co_return tl::unexpected(shared::ConnectorError::transient("feishu token: " + token.error().full_text()));
  auto request = net::HttpRequest::post(options_.api_base +
                                        "/open-apis/im/v1/messages?receive_id_type=" + chat->receive_id_type);
  request.bearer(*token);
  request.json(feishu_text_message_body(chat->receive_id, text, send_key));
  net::HttpClient client;
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer)
    co_return tl::unexpected(
        shared::ConnectorError::transient("feishu send http: " + answer.error().full_text()));
  co_return classify_feishu_response(answer->head.status, answer->body);
}

}  // namespace tarvo::connector::im::feishu
