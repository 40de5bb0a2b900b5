#include "connector/im/wecom/aibot_client.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/cancelled.h"
#include "common/async/oneshot.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/shared/ws_read_ahead.h"
#include "connector/im/wecom/answer_classes.h"
#include "logging/logging.h"
#include "net/ws_client.h"

namespace tarvo::connector::im::wecom {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::wecom";

using Clock = async::Clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Requests of one req_id go out one at a time: the next is written when the platform acknowledged the one
// in flight.
struct AckQueue {
  std::optional<async::OneshotSender<Status>> in_flight;
  struct Waiting {
    nlohmann::json body;
    WsCmd cmd;
    async::OneshotSender<Status> ack;
  };
  std::deque<Waiting> waiting;
};

async::Task<void> clear_slot(std::shared_ptr<AibotClient> client) {
  auto guard = co_await client->outbound_mutex.lock();
  client->outbound.reset();
}

async::Task<void> emit(async::Sender<AibotEvent>& events, AibotEvent event) {
  // A connector that stopped listening loses the event; the session goes on regardless.
  (void)co_await events.send(std::move(event));
}

class Session {
 public:
  Session(std::shared_ptr<AibotClient> client, async::Sender<AibotEvent> events, CancelToken cancel)
      : client_(std::move(client)),
        clock_(*client_->clock),
        events_(std::move(events)),
        cancel_(std::move(cancel)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // A request the session never wrote did not reach the platform: its sender hears so, and may send it again
  // on the next session. One written whose acknowledgement never came may have been taken: its sender hears
  // only that the answer was lost (its acknowledgement's pipe is dropped).
  ~Session() {
    for (auto& [req_id, entry] : acks_)
      for (auto& waiting : entry.waiting) (void)waiting.ack.send(tl::unexpected(Error(kAibotOutboundClosedText)));
    if (!out_rx_) return;
    out_rx_->close();  // nothing more gets in: a later request hears the channel closed
    while (auto request = out_rx_->try_receive()) (void)request->ack.send(tl::unexpected(Error(kAibotOutboundClosedText)));
  }

  async::Task<SessionEnd> run();

 private:
  async::Task<std::optional<SessionEnd>> on_outbound(OutboundRequest request);
  async::Task<std::optional<SessionEnd>> on_tick();
  async::Task<std::optional<SessionEnd>> on_message(net::WsResult<net::WsMessage> message);
  async::Task<std::optional<SessionEnd>> on_frame(WsFrame frame);
  async::Task<std::optional<SessionEnd>> write_next(std::string req_id);
  SessionEnd finish(decltype(SessionEnd::kind) kind) const;

  std::shared_ptr<AibotClient> client_;
  Clock& clock_;
  async::Sender<AibotEvent> events_;
  CancelToken cancel_;
  std::optional<net::WsClient> ws_;
  std::optional<async::Receiver<OutboundRequest>> out_rx_;
  std::unordered_map<std::string, AckQueue> acks_;
  std::string sub_id_;
  bool subscribed_ = false;
  Clock::MonoTime subscribed_at_{};
  std::uint32_t missed_ = 0;
  std::optional<std::string> ping_id_;
};

SessionEnd Session::finish(decltype(SessionEnd::kind) kind) const {
  SessionEnd out{std::move(kind)};
  out.subscribed = subscribed_;
  if (subscribed_) out.subscribed_for = duration_cast<milliseconds>(clock_.now() - subscribed_at_);
  return out;
}

async::Task<SessionEnd> Session::run() {
  net::WsConnectOptions options;
  options.cancel = cancel_;
  auto connected = co_await net::WsClient::connect(client_->ws_url, options);
  if (!connected) co_return finish(session_end::Failed{Error("ws connect failed", connected.error().error)});
  ws_ = *connected;

  auto [out_tx, out_rx_made] = async::make_channel<OutboundRequest>(64);
  out_rx_.emplace(std::move(out_rx_made));
  auto& out_rx = *out_rx_;
  {
    auto guard = co_await client_->outbound_mutex.lock();
    client_->outbound = out_tx;
  }
  // Read ahead so the session's loop can take messages in its own order beside its other sources.
  shared::WsReadAhead read_ahead(co_await boost::asio::this_coro::executor, *ws_);
  auto& in_rx = read_ahead.messages();

  sub_id_ = make_req_id(ws_cmd_text(WsCmd::AibotSubscribe));
  WsFrame subscribe{
      WsCmd::AibotSubscribe, {sub_id_}, subscribe_body(client_->bot_id, client_->secret), {}, {}};
  if (auto sent = co_await ws_->send_text(write_ws_frame(subscribe)); !sent)
    co_return finish(session_end::Failed{sent.error().error.context("subscribe write failed")});

  auto next_tick = clock_.now() + client_->heartbeat_interval;
  for (;;) {
    // The sources in their fixed order: cancellation, outbound requests, the heartbeat, the reader.
    if (cancel_.is_cancelled()) {
      (void)co_await ws_->close(std::nullopt, {}, std::chrono::seconds(1));
      co_await clear_slot(client_);
      co_return finish(session_end::Cancelled{});
    }
    std::optional<SessionEnd> ended;
    if (auto request = out_rx.try_receive()) {
      ended = co_await on_outbound(std::move(*request));
    } else if (clock_.now() >= next_tick) {
      while (next_tick <= clock_.now()) next_tick += client_->heartbeat_interval;
      ended = co_await on_tick();
    } else if (auto message = in_rx.try_receive()) {
      ended = co_await on_message(std::move(*message));
    } else {
      (void)co_await async::select_biased(async::cancelled(cancel_), out_rx.ready(),
                                          clock_.sleep_until(next_tick), in_rx.ready());
      continue;
    }
    if (ended) co_return std::move(*ended);
  }
}

async::Task<std::optional<SessionEnd>> Session::on_outbound(OutboundRequest request) {
  auto& entry = acks_[request.req_id];
  entry.waiting.push_back({std::move(request.body), request.cmd, std::move(request.ack)});
  if (entry.in_flight) co_return std::nullopt;
  co_return co_await write_next(std::move(request.req_id));
}

async::Task<std::optional<SessionEnd>> Session::write_next(std::string req_id) {
  auto& entry = acks_[req_id];
  if (entry.waiting.empty()) co_return std::nullopt;
  auto next = std::move(entry.waiting.front());
  entry.waiting.pop_front();
  entry.in_flight = std::move(next.ack);
  WsFrame frame{next.cmd, {std::move(req_id)}, std::move(next.body), {}, {}};
  if (auto sent = co_await ws_->send_text(write_ws_frame(frame)); !sent) {
    co_await clear_slot(client_);
    co_return finish(session_end::Dropped{"write failed: " + sent.error().full_text()});
  }
  co_return std::nullopt;
}

async::Task<std::optional<SessionEnd>> Session::on_tick() {
  if (!subscribed_) co_return std::nullopt;
  if (ping_id_ && ++missed_ >= client_->max_missed_pings) {
    ws_->abort();
    co_await clear_slot(client_);
    co_return finish(session_end::Dropped{"heartbeat timeout"});
  }
  ping_id_ = make_req_id(ws_cmd_text(WsCmd::Ping));
  WsFrame ping{WsCmd::Ping, {*ping_id_}, {}, {}, {}};
  if (auto sent = co_await ws_->send_text(write_ws_frame(ping)); !sent) {
    co_await clear_slot(client_);
    co_return finish(session_end::Dropped{"ping write failed: " + sent.error().full_text()});
  }
  co_return std::nullopt;
}

async::Task<std::optional<SessionEnd>> Session::on_message(net::WsResult<net::WsMessage> message) {
  if (!message) {
    auto kind = message.error().kind;
    co_await clear_slot(client_);
    if (kind == net::WsErrorKind::ended || kind == net::WsErrorKind::closed)
      co_return finish(session_end::Dropped{"ws closed"});
    co_return finish(session_end::Dropped{"ws read err: " + message.error().full_text()});
  }
  switch (message->kind) {
    case net::WsMessageKind::close:
      co_await clear_slot(client_);
      co_return finish(session_end::Dropped{"ws close frame"});
    case net::WsMessageKind::text:
      break;
    default:
      co_return std::nullopt;
  }
  auto frame = read_ws_frame(message->data);
  if (!frame) {
    TLOG_WARN(kTarget, "[wecom-aibot] bad frame: {}; text={}", frame.error().full_text(), message->data);
    co_return std::nullopt;
  }
  co_return co_await on_frame(std::move(*frame));
}

async::Task<std::optional<SessionEnd>> Session::on_frame(WsFrame frame) {
  const auto& req_id = frame.headers.req_id;
  if (!frame.cmd) {
    std::int32_t code = frame.errcode.value_or(0);
    if (req_id == sub_id_) {
      if (code != 0) {
        co_await clear_slot(client_);
        co_return finish(session_end::AuthFailed{frame.errmsg.value_or(""), code});
      }
      if (!subscribed_) {
        subscribed_ = true;
        subscribed_at_ = clock_.now();
        {
          AibotEvent event = aibot_event::Connected{};
          co_await emit(events_, std::move(event));
        }
      }
      co_return std::nullopt;
    }
    if (ping_id_ && req_id == *ping_id_) {
      ping_id_.reset();
      missed_ = 0;
      co_return std::nullopt;
    }
    auto it = acks_.find(req_id);
    if (it == acks_.end() || !it->second.in_flight) co_return std::nullopt;
    auto ack = std::move(*it->second.in_flight);
    it->second.in_flight.reset();
    if (wecom_ack_class(code) == shared::AnswerClass::Taken)
      ack.send(Status{});
    else
      ack.send(tl::unexpected(Error(describe_ack_failure(code, frame.errmsg))));
    co_return co_await write_next(req_id);
  }
  if (*frame.cmd == WsCmd::AibotEventCallback && frame.body) {
    const auto* type = json_member_at(*frame.body, {"event", "eventtype"});
    if (type && type->is_string() && type->get_ref<const std::string&>() == "disconnected_event") {
      {
        AibotEvent event = aibot_event::ServerDisconnected{"server disconnected_event"};
        co_await emit(events_, std::move(event));
      }
      (void)co_await ws_->close(std::nullopt, {}, std::chrono::seconds(1));
      co_await clear_slot(client_);
      co_return finish(session_end::ServerDisconnected{});
    }
  }
  {
    AibotEvent event = aibot_event::Frame{std::move(frame)};
    co_await emit(events_, std::move(event));
  }
  co_return std::nullopt;
}

// The reconnect loop's end once `what` is used up: logged, and told to the channel as its last event.
async::Task<void> emit_exhausted(async::Sender<AibotEvent>& events, std::string what, bool auth) {
  TLOG_ERROR(kTarget, "[wecom-aibot] {}", what);
  AibotEvent event = aibot_event::Exhausted{std::move(what), auth};
  co_await emit(events, std::move(event));
}

}  // namespace

async::Task<SessionEnd> wecom_aibot_run_session(std::shared_ptr<AibotClient> client,
                                                async::Sender<AibotEvent> events, CancelToken cancel) {
  Session session(std::move(client), std::move(events), std::move(cancel));
  co_return co_await session.run();
}

std::chrono::milliseconds wecom_reconnect_delay(std::chrono::milliseconds base, std::uint64_t attempts) {
  return base * (std::uint64_t{1} << std::min<std::uint64_t>(attempts, 6));
}

async::Task<void> wecom_aibot_reconnect_loop(std::shared_ptr<AibotClient> client,
                                             async::Sender<AibotEvent> events, CancelToken cancel) {
  std::uint64_t attempts = 0;
  std::uint64_t auth_failures = 0;
  for (;;) {
    if (cancel.is_cancelled()) {
      TLOG_INFO(kTarget, "[wecom-aibot] cancel before connect, exit");
      co_return;
    }
    if (attempts != 0) {
      AibotEvent event = aibot_event::Reconnecting{attempts};
      co_await emit(events, std::move(event));
    }
    SessionEnd ended = co_await wecom_aibot_run_session(client, events, cancel);
    if (std::holds_alternative<session_end::Cancelled>(ended.kind) ||
        std::holds_alternative<session_end::ServerDisconnected>(ended.kind))
      co_return;
    if (auto* refused = std::get_if<session_end::AuthFailed>(&ended.kind)) {
      ++auth_failures;
      {
        AibotEvent event = aibot_event::AuthFailed{refused->errmsg, refused->errcode};
        co_await emit(events, std::move(event));
      }
      if (auth_failures >= client->max_auth_failures) {
        co_await emit_exhausted(events, "auth failure exhausted", true);
        co_return;
      }
    } else {
      if (ended.subscribed && ended.subscribed_for >= client->healthy_session) attempts = 0;
      ++attempts;
      std::string reason;
      if (auto* dropped = std::get_if<session_end::Dropped>(&ended.kind))
        reason = dropped->reason;
      else
        reason = std::get<session_end::Failed>(ended.kind).error.full_text();
      {
        AibotEvent event = aibot_event::ConnectionDropped{std::move(reason)};
        co_await emit(events, std::move(event));
      }
      // A channel left enabled never stops trying: past the count of an outage it goes on at the
      // back-off's longest step, and the next healthy session starts a fresh count.
      if (attempts == client->max_reconnect_attempts)
        TLOG_WARN(kTarget, "[wecom-aibot] {} reconnect attempts in this outage; retrying at the longest step",
                  attempts);
    }
    auto delay = wecom_reconnect_delay(client->reconnect_base_delay, attempts);
    if (co_await async::sleep_or_cancel(delay, cancel, *client->clock) == async::WakeReason::Cancelled)
      co_return;
  }
}

bool aibot_request_not_sent(const Error& error) {
  return error.message() == kAibotNotRunningText || error.message() == kAibotOutboundClosedText;
}

async::Task<Status> aibot_request(std::shared_ptr<AibotClient> client, std::string req_id, WsCmd cmd,
                                  nlohmann::json body) {
  std::optional<async::Sender<OutboundRequest>> queue;
  {
    auto guard = co_await client->outbound_mutex.lock();
    queue = client->outbound;
  }
  if (!queue) co_return tl::unexpected(Error(kAibotNotRunningText));
  auto [ack_tx, ack_rx] = async::make_oneshot<Status>();
  OutboundRequest request{req_id, cmd, std::move(body), std::move(ack_tx)};
  if (!co_await queue->send(std::move(request))) co_return tl::unexpected(Error(kAibotOutboundClosedText));
  auto deadline = client->clock->now() + client->ack_timeout;
  auto outcome = co_await async::select_biased(ack_rx.receive(), client->clock->sleep_until(deadline));
  if (outcome.index() == 1) co_return tl::unexpected(Error("ack timeout for req_id " + req_id));
  auto& result = std::get<0>(outcome);
  if (!result) co_return tl::unexpected(Error("ack pipe dropped"));
  co_return std::move(*result);
}

async::Task<Status> aibot_respond(std::shared_ptr<AibotClient> client, std::string req_id,
                                  nlohmann::json body) {
  co_return co_await aibot_request(std::move(client), std::move(req_id), WsCmd::AibotRespondMsg,
                                   std::move(body));
}

async::Task<Status> aibot_send(std::shared_ptr<AibotClient> client, nlohmann::json body) {
  auto req_id = make_req_id(ws_cmd_text(WsCmd::AibotSendMsg));
  co_return co_await aibot_request(std::move(client), std::move(req_id), WsCmd::AibotSendMsg,
                                   std::move(body));
}

}  // namespace tarvo::connector::im::wecom
