#include "connector/im/feishu/stream.h"

#include <algorithm>

#include <zlib.h>
#include <boost/asio/this_coro.hpp>

#include "common/async/cancelled.h"
#include "common/async/channel.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "connector/im/shared/ws_read_ahead.h"
#include "logging/logging.h"
#include "net/ws_client.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::feishu::stream";
// An inflated payload larger than a WebSocket message may be is refused rather than held.
constexpr std::size_t kMaxInflatedBytes = 64u << 20;

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

bool names_bad_credentials(const std::string& message) {
  for (const char* word : {"99991661", "99991663", "401", "Unauthorized"})
    if (message.find(word) != std::string::npos) return true;
  return false;
}

// The payload of a complete message, or nothing while fragments are missing (or the header is broken).
async::Task<std::optional<std::string>> reassemble(FeishuFragmentCache& cache, std::string message_id,
                                                   std::int64_t sum, std::int64_t seq, std::string payload) {
  if (seq < 0 || sum > kFeishuMaxFragments || seq >= kFeishuMaxFragments) {
    TLOG_WARN(kTarget, "[feishu-stream] fragment header out of range msg_id={} sum={} seq={}", message_id,
              sum, seq);
    co_return std::nullopt;
  }
  auto guard = co_await cache.mutex.lock();
  auto it = cache.entries.find(message_id);
  if (it == cache.entries.end()) {
    if (cache.entries.size() >= kFeishuFragmentCapacity) {
      std::size_t dropped = 0;
      for (auto e = cache.entries.begin(); e != cache.entries.end() && dropped < kFeishuFragmentCapacity / 2;
           ++dropped)
        e = cache.entries.erase(e);
      TLOG_WARN(kTarget,
                "[feishu-stream] fragment eviction: lost {} partial messages (cap={}, current_size={})",
                dropped, kFeishuFragmentCapacity, cache.entries.size());
    }
    it = cache.entries
             .emplace(message_id, std::vector<std::optional<std::string>>(static_cast<std::size_t>(sum)))
             .first;
  }
  auto& slots = it->second;
  auto index = static_cast<std::size_t>(seq);
  if (index >= slots.size())
    slots.assign(static_cast<std::size_t>(std::max<std::int64_t>(sum, seq + 1)), std::nullopt);
  slots[index] = std::move(payload);
  if (!std::all_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); }))
    co_return std::nullopt;
  std::string joined;
  for (auto& slot : slots) joined += *slot;
  cache.entries.erase(it);
  co_return joined;
}

class Session {
 public:
  Session(std::shared_ptr<FeishuStreamInputs> inputs, net::WsClient ws)
      : inputs_(std::move(inputs)), ws_(ws) {}

  // Handles one binary message; bad frames are logged and left unanswered.
  async::Task<void> on_binary(std::string bytes);

 private:
  async::Task<Status> on_data_frame(Pbbp2Frame frame);

  std::shared_ptr<FeishuStreamInputs> inputs_;
  net::WsClient ws_;
};

async::Task<void> Session::on_binary(std::string bytes) {
  auto frame = decode_pbbp2_frame(bytes);
  if (!frame) {
    TLOG_WARN(kTarget, "[feishu-stream] frame error: {}", frame.error().full_text());
    co_return;
  }
  auto type = pbbp2_header_value(frame->headers, "type");
  TLOG_DEBUG(kTarget, "[feishu-stream] frame method={} type={} seq_id={} payload_len={}", frame->method,
             optional_debug(type), frame->SeqID, frame->payload.size());
  if (frame->method == kPbbp2MethodControl) {
    if (type == "pong") {
      if (frame->payload.empty()) co_return;
      // The platform repeats its settings here; the running heartbeat keeps its period.
      if (auto config = read_ws_client_config(frame->payload); config)
        TLOG_DEBUG(kTarget, "[feishu-stream] pong with ClientConfig update ping={}s",
                   *config ? (*config)->PingInterval : 0);
    } else {
      TLOG_DEBUG(kTarget, "[feishu-stream] control frame type={}", optional_debug(type));
    }
    co_return;
  }
  if (frame->method != kPbbp2MethodData) {
    TLOG_DEBUG(kTarget, "[feishu-stream] unknown frame method={}, ignored", frame->method);
    co_return;
  }
  if (auto handled = co_await on_data_frame(std::move(*frame)); !handled)
    TLOG_WARN(kTarget, "[feishu-stream] frame error: {}", handled.error().full_text());
}

async::Task<Status> Session::on_data_frame(Pbbp2Frame frame) {
  auto sum = pbbp2_header_int(frame.headers, "sum").value_or(1);
  auto seq = pbbp2_header_int(frame.headers, "seq").value_or(0);
  auto message_id = pbbp2_header_value(frame.headers, "message_id").value_or("");
  std::string payload;
  if (sum >= 2 && !message_id.empty()) {
    auto whole = co_await reassemble(*inputs_->fragments, message_id, sum, seq, frame.payload);
    if (!whole) {
      Pbbp2Frame ack = build_feishu_ack_frame(frame, nullptr);
      co_await send_feishu_ack(ws_, std::move(ack));
      co_return Status{};
    }
    payload = std::move(*whole);
  } else {
    payload = std::move(frame.payload);
  }
  frame.payload.clear();
  if (frame.payload_encoding == "gzip") {
    auto inflated = feishu_gunzip(payload);
    if (!inflated) co_return fail(Error("gunzip frame payload", inflated.error()));
    payload = std::move(*inflated);
  }
  nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
  if (event.is_discarded()) co_return fail(Error("parse event json", Error("payload is not valid JSON")));
  co_await dispatch_feishu_event(std::move(frame), std::move(event), ws_, inputs_->dispatch);
  co_return Status{};
}

std::string close_text(const net::WsMessage& message) {
  if (!message.close_code) return "None";
  return "Some(code=" + std::to_string(*message.close_code) + " reason=" + debug_quoted(message.data) + ")";
}

}  // namespace

Result<std::string> feishu_gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "truncated gzip data" : "invalid gzip data");
      inflateEnd(&z);
      return fail(why);
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > kMaxInflatedBytes) {
      inflateEnd(&z);
      return fail("gzip payload larger than 64 MiB");
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail("truncated gzip data");
    }
  }
  inflateEnd(&z);
  return out;
}

async::Task<Status> feishu_ws_session(std::string url, WsClientConfig config,
                                      std::shared_ptr<FeishuStreamInputs> inputs) {
  net::WsConnectOptions options;
  auto connected = co_await net::WsClient::connect(url, options);
  if (!connected) co_return fail(Error("ws connect", connected.error().error));
  net::WsClient ws = *connected;
  TLOG_INFO(kTarget, "[feishu-stream] ws handshake ok, status={} {}", ws.handshake().status,
            ws.handshake().reason);

  // Read ahead so the session can wait on the connection beside the heartbeat and the token.
  shared::WsReadAhead read_ahead(co_await boost::asio::this_coro::executor, ws);
  auto& in_rx = read_ahead.messages();

  Session session(inputs, ws);
  async::Clock& clock = *inputs->clock;
  const async::Duration period = std::chrono::seconds(config.PingInterval == 0 ? 120 : config.PingInterval);
  // The tick at the handshake is consumed at once: the first ping goes out one period later.
  auto next_tick = clock.now() + period;
  for (;;) {
    // The three sources are looked at from a random one each time, so none starves the others.
    enum Source : std::size_t { Cancel, Tick, Message };
    std::optional<std::size_t> ready;
    std::optional<net::WsResult<net::WsMessage>> message;
    for (std::size_t source : async::detail::random_order(3)) {
      if (source == Cancel && inputs->cancel.is_cancelled()) {
        ready = Cancel;
      } else if (source == Tick && clock.now() >= next_tick) {
        ready = Tick;
      } else if (source == Message) {
        if (auto got = in_rx.try_receive()) {
          message = std::move(*got);
          ready = Message;
        }
      }
      if (ready) break;
    }
    if (!ready) {
      (void)co_await async::select_biased(async::cancelled(inputs->cancel), clock.sleep_until(next_tick),
                                          in_rx.ready());
      continue;
    }
    if (*ready == Cancel) {
      TLOG_INFO(kTarget, "[feishu-stream] cancel observed, closing ws");
      std::string no_reason;
      (void)co_await ws.close(std::nullopt, std::move(no_reason), std::chrono::seconds(1));
      co_return Status{};
    }
    if (*ready == Tick) {
      next_tick += period;  // missed ticks come late, one after another
      if (auto sent = co_await ws.ping(); !sent)
        co_return fail("ws heartbeat send failed: " + sent.error().full_text());
      continue;
    }
    if (!*message) {
      const auto& error = message->error();
      if (error.kind == net::WsErrorKind::ended || error.kind == net::WsErrorKind::closed)
        co_return fail("ws stream ended");
      co_return fail(Error("ws recv", error.error));
    }
    switch ((*message)->kind) {
      case net::WsMessageKind::close:
        TLOG_WARN(kTarget, "[feishu-stream] server sent Close: {}", close_text(**message));
        co_return Status{};
      case net::WsMessageKind::binary:
        co_await session.on_binary(std::move((*message)->data));
        break;
      default:
        // Text and Pong are ignored; Pings are answered with their payload by the connection itself.
        break;
    }
  }
}

async::Task<void> feishu_stream_connect_loop(std::shared_ptr<FeishuStreamInputs> inputs) {
  shared::ReconnectBackoff backoff;
  auto& cancel = inputs->cancel;
  auto report = [&](shared::ChannelState state, std::optional<std::string> error = std::nullopt) {
    if (inputs->reporter) inputs->reporter(state, std::move(error));
  };
  for (;;) {
    if (cancel.is_cancelled()) {
      TLOG_INFO(kTarget, "[feishu-stream] cancelled, stopping retry loop");
      co_return;
    }
    report(shared::ChannelState::Connecting);
    auto endpoint = co_await request_feishu_ws_endpoint(inputs->api_base, inputs->app_id, inputs->app_secret);
    if (!endpoint) {
      TLOG_WARN(kTarget, "[feishu-stream] open failed: {}", endpoint.error().full_text());
      if (names_bad_credentials(endpoint.error().message())) {
        report(shared::ChannelState::ConfigError, std::string(kFeishuBadCredentialsText));
        co_return;
      }
    } else {
      if (cancel.is_cancelled()) co_return;
      backoff.reset();
      report(shared::ChannelState::Connected);
      TLOG_INFO(kTarget, "[feishu-stream] connected, ping_interval={}s", endpoint->config.PingInterval);
      if (auto ended = co_await feishu_ws_session(endpoint->url, endpoint->config, inputs); !ended)
        TLOG_WARN(kTarget, "[feishu-stream] ws loop ended: {}", ended.error().full_text());
    }
    if (cancel.is_cancelled()) co_return;
    report(shared::ChannelState::Reconnecting);
    auto delay = shared::next_reconnect_delay(backoff);
    if (co_await async::sleep_or_cancel(delay, cancel, *inputs->clock) == async::WakeReason::Cancelled)
      co_return;
  }
}

}  // namespace tarvo::connector::im::feishu
