/*
 * Long-polls the iLink service for one bot and feeds its messages to the connector's queue.
 * poll_once makes one request and turns a failure into text; wechat_long_poll_loop decides from
 * the outcome whether to pause or to take the messages. A message passes decoding,
 * wechat_skip_reason, the dedup set and build_wechat_inbound in that order, and is then sent and
 * waited for before the next one is looked at. The cursor goes from reply to request in memory,
 * and to the state file only after those waits.
 */
#include "connector/im/wechat/runtime.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/async/cancelled.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/json_record.h"
#include "common/sha256.h"
#include "connector/im/shared/inbound_helpers.h"
#include "connector/im/shared/inbound_receipt.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/media.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "storage/fs_atomic.h"

namespace tarvo::connector::im::wechat {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::wechat::runtime";

// Log text that tells an absent value from an empty one: no value gives None, an empty string
// gives Some(""), and -14 gives Some(-14). The branch must be if constexpr because std::to_string
// has no overload for std::string.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return "Some(\"" + *value + "\")";
  else
    return "Some(" + std::to_string(*value) + ")";
}

std::string id_text(const WeixinMessage& message) {
  return message.message_id ? std::to_string(*message.message_id) : "<no-id>";
}

void log_skip(const std::string& id, std::string_view reason) {
  TLOG_INFO(kTarget, "[wechat-runtime] skip msg_id={} reason={}", id, reason);
}

// The second pass over the items: the downloads the message carries.
std::vector<shared::ImInboundFile> wechat_attachments(const WeixinMessage& message, const std::string& id) {
  std::vector<shared::ImInboundFile> files;
  for (const auto& item : message.item_list) {
    // A missing flag counts as complete; only an explicit false drops the item. joined_text makes
    // no such test, so an incomplete image still leaves its placeholder there.
    if (item.is_completed && !*item.is_completed) {
      TLOG_INFO(kTarget, "[wechat-api] skip incomplete item type={} msg_id={}", item.type, id);
      continue;
    }
    if (item.type == kItemImage) {
      if (!item.image_item) {
        TLOG_WARN(kTarget, "[wechat-api] image item without image_item body, msg_id={}", id);
        continue;
      }
      const auto& image = *item.image_item;
      if (!image.media || image.media->full_url.empty()) {
        TLOG_WARN(kTarget, "[wechat-api] image item missing media.full_url, msg_id={}", id);
        continue;
      }
      std::string key;
      // The image's own hex key wins over the media key. What gets base64-encoded is the hex text
      // of the decoded bytes, not the bytes themselves; encoding raw directly would give a
      // different key. A key that does not decode drops the image, with no fallback to the media
      // key.
      if (image.aeskey && !image.aeskey->empty()) {
        auto raw = decode_hex16(*image.aeskey);
        if (!raw) {
          TLOG_WARN(kTarget, "[wechat-api] image aeskey hex→base64 failed msg_id={}: {}", id,
                    raw.error().message());
          continue;
        }
        key = base64_encode(to_hex(*raw));
      } else {
        key = image.media->aes_key;
        if (key.empty()) {
          TLOG_WARN(kTarget, "[wechat-api] image item missing aes_key, msg_id={}", id);
          continue;
        }
      }
      // Key and address travel in one string, split by "@". Base64 has no "@" in its alphabet, so
      // the first one ends a base64 key even if the address holds another.
      files.push_back({std::string(kWechatDownloadScheme) + key + "@" + image.media->full_url,
                       "wechat-image-" + id + ".jpg", false});
    } else if (item.type == kItemFile) {
      if (!item.file_item) {
        TLOG_WARN(kTarget, "[wechat-api] file item without file_item body, msg_id={}", id);
        continue;
      }
      const auto& file = *item.file_item;
      if (!file.media || file.media->full_url.empty() || file.media->aes_key.empty()) {
        TLOG_WARN(kTarget, "[wechat-api] file item missing media.full_url or aes_key, msg_id={}", id);
        continue;
      }
      // A missing and an empty file name are treated alike: a file in message 42 is then called
      // wechat-file-42.bin.
      std::string name =
          file.file_name && !file.file_name->empty() ? *file.file_name : "wechat-file-" + id + ".bin";
      files.push_back({std::string(kWechatDownloadScheme) + file.media->aes_key + "@" + file.media->full_url,
                       std::move(name), true});
    }
  }
  return files;
}

// Parts keep the order of the items, with a newline between them: the text "hi" and a voice item
// give "hi" and "[语音]" on two lines. Empty texts and unknown types add no part and so no blank
// line; a message made only of those comes out empty.
std::string joined_text(const WeixinMessage& message) {
  std::vector<std::string> parts;
  for (const auto& item : message.item_list) {
    switch (item.type) {
      case kItemText:
        if (item.text_item && !item.text_item->text.empty()) parts.push_back(item.text_item->text);
        break;
      case kItemImage:
        parts.emplace_back("[图片]");
        break;
      case kItemVoice:
        parts.emplace_back("[语音]");
        break;
      case kItemFile:
        parts.emplace_back("[文件]");
        break;
      case kItemVideo:
        parts.emplace_back("[视频]");
        break;
      default:
        break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "\n";
    text += parts[i];
  }
  return text;
}

// What a poll gave: the reply, or the transport failure's text.
struct PollOutcome {
  std::optional<GetUpdatesResp> reply;
  std::string error;
};

// The caller tells success by whether reply is set; error is filled only when it is not. Success
// means that the HTTP status was good and the body parsed: a reply whose ret or errcode reports a
// problem is still returned as a reply, and the loop judges it. The base URL must come without a
// trailing slash, which the loop sees to.
async::Task<PollOutcome> poll_once(net::HttpClient client, WechatRuntimeConfig config, std::string cursor,
                                   std::chrono::seconds timeout) {
  auto request = net::HttpRequest::post(config.base_url + "/ilink/bot/getupdates");
  request.headers = build_ilink_headers(config.app_id, config.client_version, config.bot_token, std::nullopt);
  request.body = net::BytesBody{get_updates_body(cursor, config.client_version), ""};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto response = co_await net::async_send(std::move(client), std::move(request));
  if (!response) {
    if (response.error().is_body()) co_return PollOutcome{{}, "wechat getUpdates: read body"};
    co_return PollOutcome{{}, "wechat getUpdates network: " + response.error().full_text()};
  }
  if (!response->is_success())
    co_return PollOutcome{{}, "wechat getUpdates HTTP " + response->status_text() + ": " + response->text()};
  auto reply = read_get_updates_resp(response->body);
  if (!reply) co_return PollOutcome{{}, "wechat getUpdates parse; raw=" + response->body};
  co_return PollOutcome{std::move(*reply), {}};
}

}  // namespace

std::optional<WechatPollState> load_wechat_poll_state(const std::filesystem::path& file) {
  std::error_code ec;
  // This overload does not throw. If the check itself fails it returns false, so the file then
  // counts as missing and nothing is logged.
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() reports only a read that broke off. A file that could not be opened leaves the text
  // empty instead, which is not valid JSON and so ends in the check below.
  if (in.bad()) {
    TLOG_WARN(kTarget, "[wechat-runtime] cannot read {}; polling from the start", file.string());
    return std::nullopt;
  }
  // With exceptions off, a syntax error gives a discarded value, for which is_object() is false.
  // Each contains() must stay ahead of its lookup, since operator[] on a const document is
  // undefined for a missing key.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("botId") || !doc["botId"].is_string() ||
      !doc.contains("getUpdatesBuf") || !doc["getUpdatesBuf"].is_string()) {
    TLOG_WARN(kTarget, "[wechat-runtime] unreadable {}; polling from the start", file.string());
    return std::nullopt;
  }
  WechatPollState state;
  state.bot_id = doc["botId"].get<std::string>();
  state.cursor = doc["getUpdatesBuf"].get<std::string>();
  // Ids and tokens are optional: a wrong type or an empty entry is passed over and the cursor is
  // still used. The trim takes from the front, where the oldest are, so a file with 1003 ids loses
  // its first three.
  if (doc.contains("seenMessageIds") && doc["seenMessageIds"].is_array())
    for (const auto& id : doc["seenMessageIds"])
      if (id.is_string() && !id.get_ref<const std::string&>().empty())
        state.seen_ids.push_back(id.get<std::string>());
  while (state.seen_ids.size() > kWechatSeenIdsKept) state.seen_ids.pop_front();
  if (doc.contains("contextTokens") && doc["contextTokens"].is_object())
    for (const auto& [user, token] : doc["contextTokens"].items())
      if (!user.empty() && token.is_string() && !token.get_ref<const std::string&>().empty())
        state.context_tokens[user] = token.get<std::string>();
  return state;
}

// A folder that already exists is no error for create_directories, so this can run at every save.
// The keys must match those load_wechat_poll_state reads; contextTokens is left out when there are
// none, which the reader accepts.
Status save_wechat_poll_state(const std::filesystem::path& file, const WechatPollState& state) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("failed to create " + file.parent_path().string() + ": " + ec.message());
  nlohmann::ordered_json doc;
  doc["botId"] = state.bot_id;
  doc["getUpdatesBuf"] = state.cursor;
  doc["seenMessageIds"] = nlohmann::ordered_json::array();
  for (const auto& id : state.seen_ids) doc["seenMessageIds"].push_back(id);
  if (!state.context_tokens.empty()) {
    doc["contextTokens"] = nlohmann::ordered_json::object();
    for (const auto& [user, token] : state.context_tokens) doc["contextTokens"][user] = token;
  }
  return storage::write_atomic(file, doc.dump());
}

Result<GetUpdatesResp> read_get_updates_resp(std::string_view body) {
  return from_json_text<GetUpdatesResp>(body);
}

std::string get_updates_body(std::string_view cursor, std::string_view client_version) {
  nlohmann::ordered_json body;
  body["get_updates_buf"] = std::string(cursor);
  return ilink_json_body(std::move(body), client_version);
}

// The division drops the fraction before the clamp: 45999 ms gives 45 s, 3000 ms gives 5 s and
// 500000 ms gives 120 s. A negative hint is not taken as absent; -1 becomes 0 and then 5 s.
std::chrono::seconds next_poll_timeout(std::chrono::seconds current, std::optional<std::int64_t> hint_ms) {
  if (!hint_ms || *hint_ms == 0) return current;
  const std::int64_t seconds = std::clamp<std::int64_t>(*hint_ms / 1000, 5, 120);
  return std::chrono::seconds(seconds);
}

// The caller adds the failure to the count before it calls. Counts 1 to 4 give the short pause; 5
// gives the long one and resets to 0, so five failures in a row cost 4 x 1.5 + 30 = 36 seconds of
// pauses.
std::chrono::milliseconds next_failure_pause(std::uint32_t& failures) {
  if (failures >= kFailuresPerLongPause) {
    failures = 0;
    return kFifthFailurePause;
  }
  return kFailurePause;
}

// An absent type or state compares unequal to the constants and so passes. Because this runs
// before the dedup set, a message still being generated leaves no id there, and its finished form
// can come through later under the same id.
std::optional<std::string> wechat_skip_reason(const WeixinMessage& message) {
  if (message.message_type == kMessageTypeBot) return "echo_message_type_2";
  if (message.message_state == kMessageStateGenerating) return "state_generating(1)";
  if (!message.from_user_id || message.from_user_id->empty()) return "from_user_id_empty";
  return std::nullopt;
}

std::string wechat_message_id(const WeixinMessage& message) {
  if (message.message_id) return std::to_string(*message.message_id);
  return "wechat-noid-" + message.from_user_id.value_or("");
}

std::optional<WechatInboundMessage> build_wechat_inbound(const WeixinMessage& message,
                                                         const std::string& message_id,
                                                         const std::string& bot_id) {
  const std::string sender = message.from_user_id.value_or("");
  std::string text = joined_text(message);
  std::vector<shared::ImInboundFile> files = wechat_attachments(message, message_id);
  // Files are tested first, so a message with a usable download is passed on even when it has no
  // text. Where each download was dropped, the placeholders remain and the message goes on as
  // text.
  if (!files.empty()) {
    text.clear();  // the files carry the message; their placeholders would only repeat them
  } else if (text.empty()) {
    TLOG_INFO(kTarget, "[wechat-runtime] skip msg_id={} reason=text_empty from={} items={}", message_id,
              sender, message.item_list.size());
    return std::nullopt;
  }
  WechatInboundMessage record;
  record.message.time_ms = message.create_time_ms;
  record.message.message_id = message_id;
  // The chat is one-to-one, so the sender's id serves as chat id, name and reply key too. The loop
  // relies on this when it files context tokens per user under chat_id.
  record.message.chat_id = sender;
  record.message.sender_id = sender;
  record.message.sender_name = sender;
  record.message.text = std::move(text);
  record.message.account = bot_id;
  record.message.reply_key = sender;
  record.message.files = std::move(files);
  record.message.one_to_one = true;  // every bot chat is one-to-one
  record.context_token = message.context_token;
  TLOG_INFO(kTarget, "[wechat-runtime] inbound msg_id={} text_len={} attachments={}", message_id,
            record.message.text.size(), record.message.files.size());
  return record;
}

async::Task<void> wechat_long_poll_loop(WechatLongPollInputs inputs) {
  WechatRuntimeConfig config = std::move(inputs.config);
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  async::Clock& clock = *inputs.clock;

  auto client = net::HttpClient::build(wechat_registration_user_agent(net::HttpClientOptions{}));
  if (!client) {
    TLOG_ERROR(kTarget, "[wechat-runtime] failed to build HTTP client: {}", client.error().full_text());
    inputs.report(shared::ChannelState::ConfigError,
                  "HTTP client init failed: " + client.error().full_text());
    co_return;
  }
  TLOG_INFO(kTarget, "[wechat-runtime] long-poll loop starting base_url={} bot={} self_user_id={}",
            config.base_url, config.bot_id, config.self_user_id);

  // An empty cursor polls from the start; it stays empty unless the state file below supplies one
  // or a reply brings one.
  std::string cursor;
  std::chrono::seconds timeout = kInitialPollTimeout;
  std::uint32_t failures = 0;
  bool connected = false;
  shared::InboundDedup dedup;
  // What the last life kept: its cursor, and the ids it handed on, which a redelivery must not pass.
  WechatPollState kept{config.bot_id, {}, {}, {}};
  if (inputs.poll_state_file) {
    // A local, not a temporary in the co_await (g++ 12 destroys such temporaries too early).
    auto load = [file = *inputs.poll_state_file] { return load_wechat_poll_state(file); };
    auto loaded = co_await async::run_blocking(std::move(load));
    // Three things can be missing here: the result of the blocking call, the state inside it, and
    // a match with this bot. On a mismatch the loop goes on with the empty state made above, and
    // its first save replaces the other bot's file.
    if (loaded && *loaded && (*loaded)->bot_id == config.bot_id) {
      kept = std::move(**loaded);
      cursor = kept.cursor;
      // The kept ids count only once they are in the dedup set; kept.seen_ids is there for the
      // file and is not searched.
      for (const auto& id : kept.seen_ids) (void)co_await shared::dedup_check_and_insert(dedup, id);
      TLOG_INFO(kTarget, "[wechat-runtime] resuming from the kept cursor buf_len={} seen_ids={}",
                cursor.size(), kept.seen_ids.size());
    }
  }

  for (;;) {
    if (inputs.cancel.is_cancelled()) {
      TLOG_INFO(kTarget, "[wechat-runtime] cancel observed, exiting loop");
      co_return;
    }
    PollOutcome outcome = co_await poll_once(*client, config, cursor, timeout);
    // Each failure branch sets this, and one place below does the waiting. Cursor and timeout
    // change only after a good reply, so the retry asks for the same position again.
    std::optional<std::chrono::milliseconds> pause;
    if (!outcome.reply) {
      ++failures;
      TLOG_WARN(kTarget, "[wechat-runtime] getUpdates failed ({}/{}): {}", failures, kFailuresPerLongPause,
                outcome.error);
      pause = next_failure_pause(failures);
    } else {
      const GetUpdatesResp& reply = *outcome.reply;
      const std::int64_t ret = reply.ret.value_or(0);
      // This test must come before the general error test: the code is non-zero and would
      // otherwise count as an ordinary failure, retried after a second or so. Either field may
      // carry it, and the failure count is left as it is.
      if (ret == kSessionExpiredCode || reply.errcode == kSessionExpiredCode) {
        TLOG_ERROR(kTarget, "[wechat-runtime] session expired (errcode={}), pausing {}ms",
                   optional_text(reply.errcode ? reply.errcode : reply.ret), kSessionExpiredPause.count());
        inputs.report(shared::ChannelState::NeedsReauth, std::string(kWechatSessionExpiredText));
        pause = kSessionExpiredPause;
      } else if (ret != 0 || (reply.errcode && *reply.errcode != 0)) {
        ++failures;
        TLOG_WARN(kTarget, "[wechat-runtime] getUpdates business error ret={} errcode={} errmsg={} ({}/{})",
                  ret, optional_text(reply.errcode), optional_text(reply.errmsg), failures,
                  kFailuresPerLongPause);
        pause = next_failure_pause(failures);
      }
    }
    if (pause) {
      if (co_await async::sleep_or_cancel(*pause, inputs.cancel, clock) == async::WakeReason::Cancelled) {
        TLOG_INFO(kTarget, "[wechat-runtime] cancel observed, exiting loop");
        co_return;
      }
      continue;
    }

    GetUpdatesResp reply = std::move(*outcome.reply);
    // Only failures in a row count: after four failures and a success, the next failure gets the
    // short pause again, not the long one.
    failures = 0;
    if (!connected) {
      connected = true;
      inputs.report(shared::ChannelState::Connected, std::nullopt);
      TLOG_INFO(kTarget, "[wechat-runtime] first getUpdates success, connector connected");
    }
    // This has to run before the cursor is replaced, because buf_in_len is the length of the one
    // the request carried.
    TLOG_INFO(kTarget,
              "[wechat-runtime] getUpdates ok ret={} errcode={} msgs={} buf_in_len={} buf_out_len={} "
              "longpolling_timeout_ms={}",
              reply.ret.value_or(0), optional_text(reply.errcode), reply.msgs.size(), cursor.size(),
              reply.get_updates_buf ? optional_text(std::optional<std::size_t>(reply.get_updates_buf->size()))
                                    : "None",
              optional_text(reply.longpolling_timeout_ms));
    // A reply with no cursor, or an empty one, leaves the old cursor in force; taking over the
    // empty one would make the next poll start afresh.
    if (reply.get_updates_buf && !reply.get_updates_buf->empty()) cursor = *reply.get_updates_buf;
    timeout = next_poll_timeout(timeout, reply.longpolling_timeout_ms);

    // The reply's cursor is kept once every message it handed on is in its durable queue: a kill before
    // that polls from the older cursor, and the durable queue knows what of it was queued already.
    bool all_queued = true;
    std::vector<std::string> handed_on;
    std::map<std::string, std::string> tokens_on_file;
    for (const auto& raw : reply.msgs) {
      // A message dropped here or by one of the checks below leaves all_queued true. It will not
      // be queued, so it must not hold the cursor back.
      auto message = decode<WeixinMessage>(raw);
      if (!message) {
        TLOG_WARN(kTarget, "[wechat-runtime] dropping unreadable message: {}", message.error().message());
        continue;
      }
      const std::string shown_id = id_text(*message);
      TLOG_INFO(kTarget, "[wechat-runtime] candidate msg_id={} from={} type={} state={} items={} ctx={}",
                shown_id, message->from_user_id.value_or(""), optional_text(message->message_type),
                optional_text(message->message_state), message->item_list.size(),
                message->context_token.has_value());
      if (auto reason = wechat_skip_reason(*message)) {
        log_skip(shown_id, *reason);
        continue;
      }
      const std::string id = wechat_message_id(*message);
      if (!co_await shared::dedup_check_and_insert(dedup, id)) {
        log_skip(id, "dedup_hit");
        continue;
      }
      auto record = build_wechat_inbound(*message, id, config.bot_id);
      if (!record) continue;
      // The next poll carries the new cursor, which tells the platform this batch arrived: it waits
      // until each message is in its conversation's durable queue.
      auto [receipt, confirmed] = shared::make_inbound_receipt();
      record->message.receipt = std::move(receipt);
      // User and token are copied out before the send, because the record is moved into the queue
      // and may not be read after that. They are used only once the message is confirmed.
      std::optional<std::pair<std::string, std::string>> token;
      if (record->context_token && !record->context_token->empty())
        token.emplace(record->message.chat_id, *record->context_token);
      Status sent = co_await inputs.inbound.send(std::move(*record));
      // A closed queue has no reader left, so the loop ends at once. The save below is not
      // reached, and the file keeps the cursor from before this reply.
      if (!sent) {
        TLOG_WARN(kTarget, "[wechat-runtime] msg_tx closed: {}; exiting worker", sent.error().message());
        co_return;
      }
      // The wait has a time limit and takes the cancel token, so a stalled conversation cannot
      // hold the loop for good. A message not confirmed in that time clears all_queued, and this
      // reply's cursor, ids and tokens then stay out of the file.
      const bool queued = co_await shared::await_inbound_receipt(std::move(confirmed),
                                                                 shared::kInboundReceiptWait, inputs.cancel);
      if (!queued) all_queued = false;
      // Only the platform's own ids: a made-up one names no message of its own.
      if (queued && message->message_id) handed_on.push_back(id);
      // Messages are taken in reply order, so a later token of the same user replaces an earlier
      // one and the newest is kept.
      if (queued && token) tokens_on_file[token->first] = token->second;
    }
    // An idle poll that brings the same cursor and no confirmed id or token writes nothing, which
    // spares the disk a write per poll.
    if (inputs.poll_state_file && all_queued && !inputs.cancel.is_cancelled() &&
        (cursor != kept.cursor || !handed_on.empty() || !tokens_on_file.empty())) {
      kept.cursor = cursor;
      // New ids go to the back, which keeps the list oldest first, as the trim from the front
      // needs: with 1000 kept and 3 added, the 3 oldest go.
      for (auto& id : handed_on) kept.seen_ids.push_back(std::move(id));
      for (auto& [user, token] : tokens_on_file) kept.context_tokens[user] = std::move(token);
      while (kept.seen_ids.size() > kWechatSeenIdsKept) kept.seen_ids.pop_front();
      // The closure holds its own copy of the state, so the blocking call shares nothing with the
      // loop. It is a named local for the same reason as the load above.
      auto save = [file = *inputs.poll_state_file, state = kept] {
        return save_wechat_poll_state(file, state);
      };
      // Awaiting the save before the next poll means that two saves of this loop cannot overlap,
      // and that the file is written before the new cursor is sent.
      auto saved = co_await async::run_blocking(std::move(save));
      // A failed save does not stop the polling. kept already holds the new state, so the next
      // save writes all of it again.
      if (!saved)
        TLOG_WARN(kTarget, "[wechat-runtime] cannot keep the cursor: {}", saved.error().full_text());
    }
  }
}

}  // namespace tarvo::connector::im::wechat
