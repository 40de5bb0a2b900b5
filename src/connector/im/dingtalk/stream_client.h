#pragma once
// Pieces of the stream client that keeps a DingTalk channel connected: what one received text frame asks
// for (its acknowledgement, a disconnect, the bot message's outcome), the reconnect delays, the test for a
// refused open, and the post of a fixed answer to a message's session webhook.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include "common/async/channel_fwd.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/dingtalk/bot_message.h"
#include "connector/im/shared/channel_status.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kCredentialsRefusedText = "AppKey 或 AppSecret 有误，请检查配置";
// A platform that stays away is tried once a minute.
inline constexpr std::uint64_t kStreamMaxDelaySeconds = 60;

// What the read loop does with one text frame, in this order: send `ack` (before anything else), end the
// attempt when `disconnect`, then act on `outcome`. An unreadable frame asks for nothing.
struct StreamFrameAction {
  std::optional<std::string> ack;
  bool disconnect = false;
  DingtalkBotMessageOutcome outcome = bot_outcome::Ignore{};
};
StreamFrameAction handle_stream_frame_text(std::string_view text, std::string_view robot_code);

// The wait after `delay` seconds: twice as long, at most a minute.
std::uint64_t next_stream_delay(std::uint64_t delay);

// An open that DingTalk refused for its credentials: the error's own message names 401 or Unauthorized.
bool is_credentials_refusal(const Error& error);

// Where the stream client tells the channel's connection state.
using StreamStateReporter = std::function<void(shared::ChannelState, std::optional<std::string>)>;

// Keeps the channel connected until `cancel` fires or DingTalk refuses the credentials (then configError):
// opens the stream, reads and acknowledges frames, sends a Ping every 8 s, puts bot messages on `inbound`
// and posts document-link answers; after a failed attempt waits 1, 2, 4 ... 60 s (1 s again after a good
// open). Never fails.
async::Task<void> dingtalk_stream_run(std::string app_key, std::string app_secret, std::string robot_code,
                                      async::Sender<shared::ImInboundMessage> inbound, StreamStateReporter report,
                                      CancelToken cancel, async::Clock& clock);

// Posts {"msgtype":"text","text":{"content":text}} to the webhook; every outcome is logged, none returned.
async::Task<void> post_session_webhook_text(std::string session_webhook, std::string text);
// DingTalk's answers inside a 2xx that took nothing for now: "send too fast" and "system busy".
inline constexpr long long kWebhookSendTooFast = 130101;
inline constexpr long long kWebhookSystemBusy = -1;
bool session_webhook_busy_errcode(long long errcode);
// How many times a reply body is posted before its failure is given back.
inline constexpr int kWebhookAttempts = 5;
// POSTs one reply body to a session webhook, repeated after a 5xx, a 429, a network failure or a busy
// errcode (kWebhookAttempts tries in all, `first_backoff` apart and doubling); fails with the last reason,
// at once when DingTalk answers any other non-zero errcode (its final refusal of the webhook).
async::Task<Status> post_session_webhook(std::string session_webhook, std::string body,
                                         std::chrono::milliseconds first_backoff = std::chrono::seconds(1));
// Whether a failed post was DingTalk's own refusal (a non-zero errcode other than a busy one: the webhook
// expired, the robot left the group): final for that webhook, unlike a transport failure, a 5xx or a busy
// answer.
bool session_webhook_refused(const Error& error);

}  // namespace tarvo::connector::im::dingtalk
