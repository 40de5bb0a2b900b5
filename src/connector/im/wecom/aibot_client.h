#pragma once
// The WeCom AI-bot client: one WebSocket session at a time (subscription, heartbeat, acknowledged
// requests, hand-over of everything the platform pushes), the supervisor that runs sessions one after
// another with a back-off, and the request handle through which replies enter the running session.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/oneshot_sender.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/wecom/frames.h"

namespace tarvo::connector::im::wecom {

// One request waiting to be written: the ack channel hears success or the refusal's text.
struct OutboundRequest {
  std::string req_id;
  WsCmd cmd = WsCmd::AibotSendMsg;
  nlohmann::json body;
  async::OneshotSender<Status> ack;
};

struct AibotClient {
  std::string bot_id;
  std::string secret;
  std::string ws_url;
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(30);
  std::chrono::milliseconds ack_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds reconnect_base_delay = std::chrono::seconds(1);
  std::uint32_t max_missed_pings = 3;
  // Drops of one outage after which it is logged as long; the loop goes on at the longest back-off step.
  std::uint64_t max_reconnect_attempts = 10;
  std::uint64_t max_auth_failures = 5;
  // A session that was subscribed for at least this long ends the outage and clears the drop count: a
  // platform that flaps keeps the longest back-off, drops spread over weeks each start from the shortest.
  std::chrono::milliseconds healthy_session = std::chrono::seconds(60);
  async::Clock* clock = &async::system_clock();

  // The running session's queue; empty while no session is connected.
  async::AsyncMutex outbound_mutex;
  std::optional<async::Sender<OutboundRequest>> outbound;
};

namespace aibot_event {
struct Frame {
  WsFrame frame;
};
struct Connected {};
struct ServerDisconnected {
  std::string reason;
};
struct ConnectionDropped {
  std::string reason;
};
struct AuthFailed {
  std::string errmsg;
  std::int32_t errcode = 0;
};
struct Reconnecting {
  std::uint64_t attempt = 0;
};
// The supervisor gave up: the text says which limit was reached.
struct Exhausted {
  std::string reason;
  bool auth = false;
};
}  // namespace aibot_event
using AibotEvent = std::variant<aibot_event::Frame, aibot_event::Connected, aibot_event::ServerDisconnected,
                                aibot_event::ConnectionDropped, aibot_event::AuthFailed,
                                aibot_event::Reconnecting, aibot_event::Exhausted>;

namespace session_end {
struct Cancelled {};
struct ServerDisconnected {};
struct AuthFailed {
  std::string errmsg;
  std::int32_t errcode = 0;
};
struct Dropped {
  std::string reason;
};
struct Failed {
  Error error;
};
}  // namespace session_end
struct SessionEnd {
  std::variant<session_end::Cancelled, session_end::ServerDisconnected, session_end::AuthFailed,
               session_end::Dropped, session_end::Failed>
      kind;
  bool subscribed = false;                      // the subscription was acknowledged
  std::chrono::milliseconds subscribed_for{0};  // how long the session ran after that
};

// One connection from connect to end.
async::Task<SessionEnd> wecom_aibot_run_session(std::shared_ptr<AibotClient> client,
                                                async::Sender<AibotEvent> events, CancelToken cancel);
// Sessions one after another until cancelled, disconnected by the platform or out of attempts.
async::Task<void> wecom_aibot_reconnect_loop(std::shared_ptr<AibotClient> client,
                                             async::Sender<AibotEvent> events, CancelToken cancel);

inline constexpr const char* kAibotNotRunningText = "aibot client not running";
inline constexpr const char* kAibotOutboundClosedText = "aibot client outbound channel closed";
// Whether a request failed before it went out: no session was connected to take it.
bool aibot_request_not_sent(const Error& error);

// Puts one request into the running session and waits for its acknowledgement.
async::Task<Status> aibot_request(std::shared_ptr<AibotClient> client, std::string req_id, WsCmd cmd,
                                  nlohmann::json body);
async::Task<Status> aibot_respond(std::shared_ptr<AibotClient> client, std::string req_id,
                                  nlohmann::json body);
async::Task<Status> aibot_send(std::shared_ptr<AibotClient> client, nlohmann::json body);

// The back-off before the next session: base × 2^min(attempts, 6).
std::chrono::milliseconds wecom_reconnect_delay(std::chrono::milliseconds base, std::uint64_t attempts);

}  // namespace tarvo::connector::im::wecom
