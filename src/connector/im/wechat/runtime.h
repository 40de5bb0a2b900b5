#pragma once
// The WeChat long poll: "ilink/bot/getupdates" one request after the other with the cursor carried from
// reply to reply, each usable message turned into an inbound record for the connector's queue, back-off
// after failures, a five-minute pause while the bot session has expired, and the channel state reported
// through the start's reporter.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/wechat/inbound_stream.h"
#include "connector/im/wechat/message_model.h"

namespace tarvo::connector::im::wechat {

// Publishes the channel's state; built by the channel start, which drops reports of an older start.
using WechatStateReporter = std::function<void(shared::ChannelState, std::optional<std::string>)>;

inline constexpr std::int64_t kSessionExpiredCode = -14;
inline constexpr const char* kWechatSessionExpiredText = "微信会话已过期，请重新扫码登录";
inline constexpr std::chrono::seconds kInitialPollTimeout{35};
inline constexpr std::chrono::milliseconds kFailurePause{1500};
inline constexpr std::chrono::milliseconds kFifthFailurePause{30000};
inline constexpr std::chrono::milliseconds kSessionExpiredPause{300000};
inline constexpr std::uint32_t kFailuresPerLongPause = 5;

struct GetUpdatesResp {
  std::optional<std::int64_t> ret;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
  std::optional<std::string> get_updates_buf;
  std::optional<std::int64_t> longpolling_timeout_ms;
  std::vector<nlohmann::json> msgs;  // each read on its own, so one bad message drops only itself
  static auto json_record() {
    using tarvo::field;
    using R = GetUpdatesResp;
    return tarvo::record("GetUpdatesResp", field("ret", &R::ret), field("errcode", &R::errcode),
                         field("errmsg", &R::errmsg), field("get_updates_buf", &R::get_updates_buf),
                         field("longpolling_timeout_ms", &R::longpolling_timeout_ms),
                         field("msgs", &R::msgs).or_default());
  }
};
Result<GetUpdatesResp> read_get_updates_resp(std::string_view body);

struct WechatRuntimeConfig {
  std::string base_url;
  std::string bot_token;
  std::string app_id;
  std::string client_version;
  std::string bot_id;
  std::string self_user_id;
};

// The getupdates body: {"get_updates_buf":<cursor>,"base_info":{"channel_version":<version>}}.
std::string get_updates_body(std::string_view cursor, std::string_view client_version);

// The reply's hint in ms / 1000, clamped to 5..120 s; absent or 0 keeps `current`.
std::chrono::seconds next_poll_timeout(std::chrono::seconds current, std::optional<std::int64_t> hint_ms);

// The shared failure counter: 1500 ms per failure, 30000 ms on the fifth (which starts the count again).
std::chrono::milliseconds next_failure_pause(std::uint32_t& failures);

// Why a message never reaches the queue, checked in this order before the dedup set.
std::optional<std::string> wechat_skip_reason(const WeixinMessage& message);
// The decimal message id, else "wechat-noid-" + sender.
std::string wechat_message_id(const WeixinMessage& message);
// The record of a message that passed the checks and the dedup set; none when it has neither text nor
// attachment ("text_empty"). Item problems are logged and drop only that item.
std::optional<WechatInboundMessage> build_wechat_inbound(const WeixinMessage& message,
                                                         const std::string& message_id,
                                                         const std::string& bot_id);

// What the long poll keeps across the program's lives, in "poll_state.json" of the channel's folder: the
// cursor of the last reply whose messages were all in their conversations' durable queues, and the platform
// ids of the latest messages it handed on. A platform that confirms a cursor only when the poll carrying it
// completes hands out again what a killed program had taken: the next life starts from this cursor and
// knows those ids. It also keeps each user's latest context token from those messages, so that a reply the
// next life sends (a notice for a message a kill cut, an answer of a message on file) carries the token the
// platform issued to that user. Kept for one bot; another bot's file is not read.
inline constexpr const char* kWechatPollStateFile = "poll_state.json";
inline constexpr std::size_t kWechatSeenIdsKept = 1000;
struct WechatPollState {
  std::string bot_id;
  std::string cursor;
  std::deque<std::string> seen_ids;  // oldest first, at most kWechatSeenIdsKept
  std::map<std::string, std::string> context_tokens;  // user id -> the latest token of that user's messages
};
// None for a missing file; a file that cannot be read or parsed is logged and read as none (the poll starts
// afresh, as it did before the file existed). Blocking.
std::optional<WechatPollState> load_wechat_poll_state(const std::filesystem::path& file);
// Written whole and atomically (a reader sees the old file or the new one). Blocking.
Status save_wechat_poll_state(const std::filesystem::path& file, const WechatPollState& state);

struct WechatLongPollInputs {
  WechatRuntimeConfig config;
  async::Sender<WechatInboundMessage> inbound;
  WechatStateReporter report;
  CancelToken cancel;
  async::Clock* clock = &async::system_clock();
  // Where the poll state lives; none keeps it in memory only.
  std::optional<std::filesystem::path> poll_state_file;
};

// Runs until the token is cancelled (seen before a poll or during a pause), the queue is closed, or its
// HTTP client cannot be built. A poll in flight is not interrupted.
async::Task<void> wechat_long_poll_loop(WechatLongPollInputs inputs);

}  // namespace tarvo::connector::im::wechat
