#include "connector/im/dingtalk/stream_client.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/cancelled.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/interval.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/dingtalk/answer_classes.h"
#include "connector/im/dingtalk/stream.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/inbound_receipt.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "net/ws_client.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::dingtalk::stream";
constexpr std::chrono::seconds kHeartbeat{8};
constexpr const char* kWebhookRefusedPrefix = "sessionWebhook errcode=";
constexpr const char* kWebhookBusyPrefix = "sessionWebhook busy errcode=";

async::Task<Result<StreamOpenResponse>> open_stream(std::string app_key, std::string app_secret) {
  auto request = net::HttpRequest::post(dingtalk_api_base_url() + kStreamOpenPath);
  request.header("Accept", "application/json");
  request.json(write_stream_open_request(app_key, app_secret));
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  if (!answer) co_return fail(Error("Failed to POST stream open", answer.error()));
  if (answer->status() == 401) co_return fail("401 Unauthorized: invalid AppKey or AppSecret");
  if (!answer->is_success())
    co_return fail("Stream open failed: " + net::status_text(answer->status()) + " " + answer->text());
  auto opened = read_stream_open_response(answer->body);
  if (!opened) co_return fail(Error("Failed to parse stream open response", opened.error()));
  co_return std::move(*opened);
}

// Hands every message of the socket to `out` until the socket ends; the read loop waits on the queue, so
// a message is never lost to a wait that another event won.
async::Task<void> pump_socket(net::WsClient ws, async::Sender<net::WsResult<net::WsMessage>> out) {
  for (;;) {
    auto message = co_await ws.read();
    const bool last = !message;
    if (!out.try_send(std::move(message)) || last) co_return;
  }
}

// One connected socket until it ends: the error that ended it, or none on cancellation.
async::Task<std::optional<Error>> read_loop(net::WsClient ws, std::string robot_code,
                                            async::Sender<shared::ImInboundMessage> inbound,
                                            CancelToken cancel, async::Clock& clock) {
  auto [tx, rx] = async::make_unbounded_channel<net::WsResult<net::WsMessage>>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto pump = async::spawn(executor, pump_socket(ws, std::move(tx)));
  async::Interval heartbeat(kHeartbeat, async::MissedTicks::Skip, clock);
  (void)co_await heartbeat.tick();  // the first tick is due at once
  std::optional<Error> ended;
  for (;;) {
    auto woke = co_await async::select_random(rx.ready(), heartbeat.tick(), async::cancelled(cancel));
    if (woke.index() == 2) {
      TLOG_INFO(kTarget, "[dingtalk-stream] cancelled during ws loop");
      break;
    }
    if (woke.index() == 1) {
      if (auto sent = co_await ws.ping(); !sent) {
        ended = Error("WebSocket heartbeat failed: " + sent.error().message());
        break;
      }
      continue;
    }
    auto got = rx.try_receive();
    if (!got) {
      ended = Error("WebSocket stream ended");
      break;
    }
    if (!*got) {
      if (got->error().kind == net::WsErrorKind::ended || got->error().kind == net::WsErrorKind::closed)
        ended = Error("WebSocket stream ended");
      else
        ended = Error("WebSocket read error", got->error().error);
      break;
    }
    const net::WsMessage& message = **got;
    if (message.kind == net::WsMessageKind::close) {
      TLOG_WARN(kTarget, "[dingtalk-stream] Close frame received: {}",
                message.close_code ? "Some(" + std::to_string(*message.close_code) + ", " +
                                         nlohmann::json(message.data).dump() + ")"
                                   : std::string("None"));
      ended = Error("WebSocket closed by server");
      break;
    }
    if (message.kind != net::WsMessageKind::text) continue;
    StreamFrameAction action = handle_stream_frame_text(message.data, robot_code);
    if (auto* forward = std::get_if<bot_outcome::Forward>(&action.outcome)) {
      // Acknowledged only once the message is in its conversation's durable queue: DingTalk redelivers
      // what was not acknowledged, and never what was.
      const std::string id = forward->message.message_id;
      auto [receipt, confirmed] = shared::make_inbound_receipt();
      forward->message.receipt = std::move(receipt);
      const bool sent = static_cast<bool>(co_await inbound.send(std::move(forward->message)));
      bool durable = false;
      if (sent)
        durable =
            co_await shared::await_inbound_receipt(std::move(confirmed), shared::kInboundReceiptWait, cancel);
      TLOG_DEBUG(kTarget, "[dingtalk-stream] forwarded msg_id={} send_ok={} queued={}", id, sent, durable);
      // Stopped before the road had the message on file: never acknowledged, so that DingTalk delivers it
      // again to the next connection instead of it being lost with this one.
      if (cancel.is_cancelled() && !durable) {
        TLOG_INFO(kTarget, "[dingtalk-stream] stopped before msg_id={} was on file; left unacknowledged", id);
        break;
      }
    }
    if (action.ack) (void)co_await ws.send_text(std::move(*action.ack));
    if (action.disconnect) {
      ended = Error("Server sent disconnect");
      break;
    }
    if (auto* reply = std::get_if<bot_outcome::Reply>(&action.outcome)) {
      (void)async::spawn(executor, post_session_webhook_text(reply->session_webhook, reply->text));
    }
  }
  // Dropping the socket closes the connection; no Close frame of our own.
  ws.abort();
  pump.abort();
  co_return ended;
}

}  // namespace

StreamFrameAction handle_stream_frame_text(std::string_view text, std::string_view robot_code) {
  StreamFrameAction action;
  auto frame = read_stream_frame(text);
  if (!frame) return action;
  switch (stream_frame_kind(*frame)) {
    case StreamFrameKind::Ping:
      action.ack = write_stream_ack(*frame);
      break;
    case StreamFrameKind::Disconnect:
      action.disconnect = true;
      break;
    case StreamFrameKind::Event:
    case StreamFrameKind::Callback:
      action.ack = write_stream_ack(*frame);
      if (frame->data) action.outcome = parse_dingtalk_bot_message(robot_code, *frame->data);
      break;
    case StreamFrameKind::Registered:
      TLOG_INFO(kTarget, "[dingtalk-stream] REGISTERED — subscriptions active");
      break;
    case StreamFrameKind::Connected:
      TLOG_INFO(kTarget, "[dingtalk-stream] CONNECTED ack received");
      break;
    case StreamFrameKind::Unused:
      break;
  }
  return action;
}

std::uint64_t next_stream_delay(std::uint64_t delay) { return std::min(delay * 2, kStreamMaxDelaySeconds); }

bool is_credentials_refusal(const Error& error) {
  return error.message().find("401") != std::string::npos ||
         error.message().find("Unauthorized") != std::string::npos;
}

async::Task<void> post_session_webhook_text(std::string session_webhook, std::string text) {
  auto request = net::HttpRequest::post(std::move(session_webhook));
  request.json(write_session_webhook_text(text));
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  if (answer)
    TLOG_INFO(kTarget, "[dingtalk-stream] sessionWebhook auto-reply status={}", answer->status_text());
  else
    TLOG_WARN(kTarget, "[dingtalk-stream] sessionWebhook auto-reply failed: {}", answer.error().full_text());
}

bool session_webhook_refused(const Error& error) { return error.message().rfind(kWebhookRefusedPrefix, 0) == 0; }

bool session_webhook_busy_errcode(long long errcode) {
  return dingtalk_errcode_class(errcode) == shared::AnswerClass::RetryLater;
}

async::Task<Status> post_session_webhook(std::string session_webhook, std::string body,
                                         std::chrono::milliseconds first_backoff) {
  net::HttpClient http;
  std::string reason;
  const shared::AnswerTable& table = dingtalk_answer_table();
  for (int attempt = 1; attempt <= table.tries; ++attempt) {
    auto request = net::HttpRequest::post(session_webhook);
    request.json(body);
    auto answer = co_await net::async_send(http, std::move(request));
    bool transient = true;
    if (answer) {
      const int status = answer->status();
      if (answer->is_success()) {
        // A 2xx whose errcode is not 0 took nothing: "send too fast" and "system busy" are tried again
        // after a back-off; any other code is DingTalk's final refusal of the webhook.
        auto parsed = nlohmann::json::parse(answer->text(), nullptr, false);
        const bool coded =
            parsed.is_object() && parsed.contains("errcode") && parsed["errcode"].is_number_integer();
        const long long errcode = coded ? parsed["errcode"].get<long long>() : 0;
        const shared::AnswerClass answered = dingtalk_errcode_class(errcode);
        if (answered == shared::AnswerClass::Taken) co_return Status{};
        transient = answered == shared::AnswerClass::RetryLater;
        reason = (transient ? std::string(kWebhookBusyPrefix) : std::string(kWebhookRefusedPrefix)) +
                 std::to_string(errcode);
      } else {
        reason = "sessionWebhook status=" + answer->status_text();
        transient = dingtalk_status_class(status) == shared::AnswerClass::RetryLater;
      }
    } else {
      reason = "sessionWebhook " + answer.error().full_text();
    }
    TLOG_WARN(kTarget, "[dingtalk-stream] sessionWebhook post failed attempt={}: {}", attempt, reason);
    if (!transient || attempt == table.tries) break;
    // Seconds apart, doubling: a rate limit lifts over seconds, not within the round trip.
    co_await async::sleep_for(first_backoff * (1 << (attempt - 1)));
  }
  co_return fail(Error(reason));
}

async::Task<void> dingtalk_stream_run(std::string app_key, std::string app_secret, std::string robot_code,
                                      async::Sender<shared::ImInboundMessage> inbound,
                                      StreamStateReporter report, CancelToken cancel, async::Clock& clock) {
  std::uint64_t delay = 1;
  for (;;) {
    if (cancel.is_cancelled()) {
      TLOG_INFO(kTarget, "[dingtalk-stream] cancelled, stopping retry loop");
      co_return;
    }
    report(shared::ChannelState::Connecting, std::nullopt);
    auto opened = co_await open_stream(app_key, app_secret);
    if (!opened) {
      if (cancel.is_cancelled()) {
        TLOG_INFO(kTarget, "[dingtalk-stream] cancelled after stream open failure");
        co_return;
      }
      TLOG_WARN(kTarget, "[dingtalk-stream] open failed: {}", opened.error().full_text());
      if (is_credentials_refusal(opened.error())) {
        report(shared::ChannelState::ConfigError, std::string(kCredentialsRefusedText));
        co_return;
      }
    } else {
      if (cancel.is_cancelled()) {
        TLOG_INFO(kTarget, "[dingtalk-stream] cancelled after stream open");
        co_return;
      }
      delay = 1;
      report(shared::ChannelState::Connected, std::nullopt);
      TLOG_INFO(kTarget, "[dingtalk-stream] connected");
      TLOG_INFO(kTarget, "[dingtalk-stream] ws connecting");
      net::WsConnectOptions options;
      // Pings of the server are answered by the socket itself. The stop's token ends a connect that hangs.
      options.connect_timeout = std::chrono::milliseconds(0);
      options.cancel = cancel;
      auto ws = co_await net::WsClient::connect(stream_websocket_address(opened->endpoint, opened->ticket),
                                                std::move(options));
      std::optional<Error> ended;
      if (!ws) {
        ended = Error("WebSocket connect failed", ws.error().error);
      } else {
        TLOG_INFO(kTarget, "[dingtalk-stream] ws handshake ok, status={}", net::status_text(101));
        ended = co_await read_loop(*ws, robot_code, inbound, cancel, clock);
      }
      if (ended) TLOG_WARN(kTarget, "[dingtalk-stream] ws loop ended: {}", ended->full_text());
    }
    if (cancel.is_cancelled()) {
      TLOG_INFO(kTarget, "[dingtalk-stream] cancelled before reconnect state");
      co_return;
    }
    report(shared::ChannelState::Reconnecting, std::nullopt);
    if (co_await async::sleep_or_cancel(std::chrono::seconds(delay), cancel, clock) ==
        async::WakeReason::Cancelled) {
      TLOG_INFO(kTarget, "[dingtalk-stream] cancelled during reconnect wait");
      co_return;
    }
    delay = next_stream_delay(delay);
  }
}

}  // namespace tarvo::connector::im::dingtalk
