#include "connector/im/telegram/long_poll.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/async/cancelled.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "connector/im/shared/inbound_helpers.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::connector::im::telegram {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram";
constexpr std::size_t kStateWriteEvery = 10;
constexpr std::chrono::seconds kStateWriteAfter{5};

struct StateFile {
  std::optional<std::int64_t> last_offset;
  std::optional<std::string> saved_at;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("StateFile", field("lastOffset", &StateFile::last_offset).skip_if_none(),
                         field("savedAt", &StateFile::saved_at).skip_if_none());
  }
};

struct LedgerFile {
  std::vector<std::string> keys;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("HandledLedger", field("keys", &LedgerFile::keys));
  }
};

std::int64_t wall_millis(async::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// The keys under which an update is remembered as handled: its own, and the message's or press's, so a
// resent message under a new update id is still recognised.
std::vector<std::string> handled_keys(const std::string& account, const TgUpdate& u) {
  std::vector<std::string> keys{fmt::format("tg-{}-{}", account, u.update_id)};
  if (u.callback_query) keys.push_back(fmt::format("tg-{}-cb-{}", account, u.callback_query->id));
  if (u.message)
    keys.push_back(fmt::format("tg-{}-{}-{}", account, u.message->chat.id, u.message->message_id));
  return keys;
}

}  // namespace

const char* skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::NotPrivateChat:
      return "NotPrivateChat";
    case SkipReason::SenderMissing:
      return "SenderMissing";
    case SkipReason::SenderIsBot:
      return "SenderIsBot";
    case SkipReason::NoPayload:
      return "NoPayload";
  }
  return "NoPayload";
}

MessageRoute route_telegram_message(const TgMessage& m) {
  using K = MessageRoute::Kind;
  if (m.chat.type != "private") return {K::Skip, SkipReason::NotPrivateChat, {}, {}};
  if (!m.from) return {K::Skip, SkipReason::SenderMissing, {}, {}};
  if (m.from->is_bot) return {K::Skip, SkipReason::SenderIsBot, {}, {}};
  if (m.text && m.text->size() >= 6 && m.text->rfind("/start", 0) == 0) {
    auto payload = std::string(trim_white_space(std::string_view(*m.text).substr(6)));
    MessageRoute r{K::PairingStart, SkipReason::NoPayload, std::nullopt, {}};
    if (!payload.empty()) r.payload = std::move(payload);
    return r;
  }
  const char* hint = nullptr;
  if (m.voice)
    hint = "🤖 我暂不支持处理语音消息";
  else if (m.audio)
    hint = "🤖 我暂不支持处理音频文件";
  else if (m.video || m.video_note)
    hint = "🤖 我暂不支持处理视频";
  else if (m.sticker)
    hint = "🤖 我暂不支持识别贴纸";
  else if (m.animation)
    hint = "🤖 我暂不支持处理动图";
  if (hint) return {K::UnsupportedMedia, SkipReason::NoPayload, {}, hint};
  bool has_body = (m.text && !m.text->empty()) || (!m.text && m.caption && !m.caption->empty());
  bool has_attachment = (m.photo && !m.photo->empty()) || m.document;
  if (!has_body && !has_attachment) return {K::Skip, SkipReason::NoPayload, {}, {}};
  return {K::Ordinary, SkipReason::NoPayload, {}, {}};
}

TelegramInboundMessage build_inbound_message(const std::string& account_id, std::int64_t update_id,
                                             const TgMessage& m) {
  TelegramInboundMessage in;
  in.message_key = fmt::format("tg-{}-{}", account_id, update_id);
  if (m.date) in.timestamp_ms = *m.date * 1000;
  in.chat_id = std::to_string(m.chat.id);
  in.external_conversation_key = in.chat_id;
  if (m.from) {
    in.sender_id = std::to_string(m.from->id);
    in.sender_name = m.from->first_name;
    in.username = m.from->username;
  }
  in.body = m.text ? *m.text : m.caption.value_or("");
  in.account_id = account_id;
  in.message_id = std::to_string(m.message_id);
  in.platform_message_id = in.message_id;
  if (m.photo && !m.photo->empty())
    in.attachments.push_back({m.photo->back().file_id, fmt::format("photo-{}.jpg", m.message_id),
                              TelegramInboundAttachment::Kind::Image});
  if (m.document)
    in.attachments.push_back({m.document->file_id,
                              m.document->file_name.value_or(fmt::format("file-{}.bin", m.message_id)),
                              TelegramInboundAttachment::Kind::File});
  return in;
}

std::filesystem::path long_poll_state_path(const std::filesystem::path& root, const std::string& account_id) {
  return root / "telegram" / fmt::format("state-{}.json", account_id);
}

std::filesystem::path handled_ledger_path(const std::filesystem::path& root, const std::string& account_id) {
  return root / "telegram" / fmt::format("handled-{}.json", account_id);
}

std::int64_t load_long_poll_offset(const std::filesystem::path& path) {
  auto text = storage::read_text_file(path);
  if (!text) return 0;
  auto state = tarvo::from_json_text<StateFile>(*text);
  if (!state) return 0;
  return state->last_offset.value_or(0);
}

void save_long_poll_state(const std::filesystem::path& path, std::int64_t offset,
                          std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    TLOG_WARN(kTarget, "[telegram] failed to create state dir {}: {}", path.parent_path().string(),
              ec.message());
    return;
  }
  auto text = tarvo::to_json_text(StateFile{offset, telegram_utc_text(now)});
  // Through a temporary file and a rename: a torn file would restart the channel at offset 0.
  auto written = storage::write_atomic(path, text);
  if (!written)
    TLOG_WARN(kTarget, "[telegram] failed to write state file {}: {}", path.string(),
              written.error().full_text());
}

HandledLedger HandledLedger::load(std::filesystem::path path) {
  HandledLedger ledger;
  ledger.path_ = std::move(path);
  auto text = storage::read_text_file(ledger.path_);
  if (!text) return ledger;
  auto file = tarvo::from_json_text<LedgerFile>(*text);
  if (!file) {
    TLOG_WARN(kTarget, "[telegram] handled ledger unreadable, starting empty: {}", file.error().full_text());
    return ledger;
  }
  for (auto& k : file->keys)
    if (ledger.keys_.insert(k).second) ledger.order_.push_back(k);
  while (ledger.order_.size() > kHandledLedgerCapacity) {
    ledger.keys_.erase(ledger.order_.front());
    ledger.order_.pop_front();
  }
  return ledger;
}

Status HandledLedger::record(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (keys_.insert(k).second) order_.push_back(k);
  while (order_.size() > kHandledLedgerCapacity) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  LedgerFile file{std::vector<std::string>(order_.begin(), order_.end())};
  return storage::write_atomic(path_, tarvo::to_json_text(file));
}

namespace {

struct PollLoop {
  TelegramLongPollInputs in;
  std::filesystem::path state_path;
  HandledLedger ledger;
  im::shared::InboundDedup dedup;
  im::shared::ReconnectBackoff backoff;
  std::int64_t offset = 0;
  std::size_t since_write = 0;
  async::Clock::MonoTime last_write;
  bool first_success_pending = true;
  std::chrono::seconds receipt_wait = im::shared::kInboundReceiptWait;

  async::Task<void> write_state() {
    auto path = state_path;
    auto at = offset;
    auto now = in.clock->wall_now();
    auto job = [path, at, now] { save_long_poll_state(path, at, now); };
    (void)co_await async::run_blocking(std::move(job));  // the save logs its own failures
  }

  async::Task<void> reply(std::int64_t chat_id, std::string text) {
    (void)co_await telegram_send_with_retry(in.reply_client, chat_id, std::move(text));  // best effort
  }

  // The road's wait for the update's record (a busy notice goes only once the ledger has the update).
  std::optional<async::OneshotSender<bool>> recorded_signal;
  // The road no longer takes messages (the channel is stopping): the update it refused, and every later
  // one, stay unhandled and before the saved offset, so the next start receives them again.
  bool road_closed = false;

  async::Task<void> handle_message(std::int64_t update_id, TgMessage m) {
    auto route = route_telegram_message(m);
    using K = MessageRoute::Kind;
    switch (route.kind) {
      case K::Skip:
        TLOG_INFO(kTarget, "[telegram-{}] skip update_id={} reason={}", in.account_id, update_id,
                  skip_reason_name(route.reason));
        co_return;
      case K::PairingStart:
        co_await handle_pairing_start(*m.from, m.chat.id, route.payload, in.channels_root, in.pairings,
                                      in.reply_client);
        co_return;
      case K::UnsupportedMedia:
        if (co_await telegram_user_allowed(in.channels_root, m.from->id)) {
          auto sent = co_await telegram_send_with_retry(in.reply_client, m.chat.id, route.hint);
          if (!sent)
            TLOG_WARN(kTarget, "[telegram] send unsupported hint failed (chat={}): {}", m.chat.id,
                      sent.error().text);
        }
        co_return;
      case K::Ordinary:
        break;
    }
    if (!co_await telegram_user_allowed(in.channels_root, m.from->id)) {
      co_await reply(m.chat.id, "你还未与 Tarvo 配对，请联系管理员在 Tarvo 桌面端获取配对二维码。");
      co_return;
    }
    if (in.reply_targets) {
      auto guard = co_await in.reply_targets->lock.lock();
      for (auto& [key, target] : in.reply_targets->targets)
        if (target.chat_id == m.chat.id) target.last_inbound_message_id = m.message_id;
    }
    if (!in.inbound) co_return;
    TLOG_INFO(kTarget, "[telegram-{}] update_id={} message_id={} chat={} to the road", in.account_id,
              update_id, m.message_id, m.chat.id);
    auto message = build_inbound_message(in.account_id, update_id, m);
    auto [receipt, confirmed] = im::shared::make_inbound_receipt();
    recorded_signal = receipt.take_recorded_signal();
    message.receipt = std::move(receipt);
    auto sent = co_await in.inbound->send(std::move(message));
    if (!sent) {
      TLOG_WARN(kTarget, "[telegram] msg_tx closed; update_id={} left for the next start", update_id);
      road_closed = true;
      co_return;
    }
    // The offset and the ledger move past the update only once it is in its conversation's queue.
    if (!co_await im::shared::await_inbound_receipt(std::move(confirmed), receipt_wait, in.cancel)) {
      // The channel stopped while the road had it: whether it reached the queue is unknown, so it stays
      // before the offset and comes again at the next start (which knows it if it was queued after all).
      if (in.cancel.is_cancelled()) {
        TLOG_WARN(kTarget,
                  "[telegram-{}] update_id={} cut off by the channel's stop; left for the next start",
                  in.account_id, update_id);
        road_closed = true;
        co_return;
      }
      TLOG_INFO(kTarget, "[telegram-{}] update_id={} handled without a queued turn", in.account_id,
                update_id);
    }
  }

  async::Task<void> handle_update(TgUpdate u) {
    if (road_closed) co_return;
    auto keys = handled_keys(in.account_id, u);
    bool fresh = co_await im::shared::dedup_check_and_insert(dedup, keys.front());
    bool seen =
        !fresh || std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return ledger.contains(k); });
    if (seen) {
      offset = u.update_id + 1;
      co_return;
    }
    // A press is on the ledger before its side effect (a crash loses it rather than pressing twice); a
    // message after it is in its conversation's durable queue, which answers it after a crash.
    const bool queued_message = !u.callback_query && u.message;
    if (!queued_message) co_await record_handled(u.update_id, keys);
    if (u.callback_query) {
      if (in.approvals) co_await handle_approval_callback(*u.callback_query, in.approvals, in.ask);
    } else if (!u.message) {
      TLOG_INFO(kTarget, "[telegram-{}] skip update_id={} reason={}", in.account_id, u.update_id,
                skip_reason_name(SkipReason::NoPayload));
    } else {
      co_await handle_message(u.update_id, *u.message);
    }
    if (road_closed) {
      recorded_signal.reset();
      co_return;
    }
    if (queued_message) co_await record_handled(u.update_id, keys);
    // On file now: a road that holds its answer for the record sends it.
    if (recorded_signal) {
      (void)recorded_signal->send(true);
      recorded_signal.reset();
    }
    offset = std::max(offset, u.update_id + 1);
    ++since_write;
  }

  async::Task<void> record_handled(std::int64_t update_id, std::vector<std::string> keys) {
    auto job = [this, keys]() -> Status { return ledger.record(keys); };
    auto recorded = co_await async::run_blocking(std::move(job));
    if (!recorded) {
      // Handled all the same: a disk that refuses the ledger must not swallow every message.
      TLOG_WARN(kTarget, "[telegram-{}] handled ledger write failed for update_id={}: {}", in.account_id,
                update_id, recorded.error().full_text());
    }
  }

  async::Task<bool> wait(std::chrono::seconds delay) {
    auto reason = co_await async::sleep_or_cancel(delay, in.cancel, *in.clock);
    if (reason == async::WakeReason::Cancelled) {
      co_await write_state();
      co_return false;
    }
    co_return true;
  }

  // One getUpdates exchange; false when the loop ends.
  async::Task<bool> poll_once() {
    if (in.cancel.is_cancelled()) {
      co_await write_state();
      co_return false;
    }
    auto client = co_await in.poll_client->client();
    auto url = in.poll_client->method_url(fmt::format(
        "getUpdates?offset={}&timeout={}&allowed_updates=%5B%22message%22%2C%22callback_query%22%5D", offset,
        kPollTimeout.count()));
    auto request = net::HttpRequest::get(std::move(url));
    // A stop ends a poll in flight too, rather than after up to 25 s of hold.
    request.cancel = in.cancel;
    auto response = co_await net::async_send(std::move(client), std::move(request));
    if (in.cancel.is_cancelled()) {
      co_await write_state();
      co_return false;
    }
    TelegramResult<TelegramUpdateBatch> outcome;
    if (!response) {
      outcome = tl::unexpected(classify_transport_error(response.error()));
    } else {
      outcome = read_update_batch(*response);
      if (outcome && (!outcome->updates.empty() || !outcome->skipped.empty()))
        TLOG_DEBUG(kTarget, "[telegram-api] getUpdates count={} unreadable={} bytes={}",
                   outcome->updates.size(), outcome->skipped.size(), response->text().size());
    }
    in.last_poll_ms->store(wall_millis(*in.clock));
    if (outcome) {
      bool was = in.reconnecting->exchange(false);
      if (was || first_success_pending) {
        in.report(im::shared::ChannelState::Connected, std::nullopt);
        first_success_pending = false;
      }
      backoff.reset();
      for (const auto& skipped : outcome->skipped) {
        // By id and size only: the update's text is the user's.
        TLOG_WARN(kTarget, "[telegram-{}] skip unreadable update update_id={} bytes={} reason={}",
                  in.account_id, skipped.update_id ? std::to_string(*skipped.update_id) : std::string("none"),
                  skipped.bytes, skipped.reason);
        if (skipped.update_id && *skipped.update_id >= offset) {
          offset = *skipped.update_id + 1;
          ++since_write;
        }
      }
      for (const auto& u : outcome->updates) co_await handle_update(u);
      if (road_closed) {
        co_await write_state();
        co_return false;
      }
      // Each update of the batch is in its conversation's queue now (or was answered): the saved offset
      // never lags behind what is durable.
      if (!outcome->updates.empty() || since_write >= kStateWriteEvery ||
          in.clock->now() - last_write >= kStateWriteAfter) {
        co_await write_state();
        since_write = 0;
        last_write = in.clock->now();
      }
      co_return true;
    }
    const auto& error = outcome.error();
    switch (error.kind) {
      case TelegramApiErrorKind::TooManyRequests:
        TLOG_WARN(kTarget, "[telegram-{}] 429, sleeping {}s", in.account_id, error.retry_after.count());
        co_return co_await wait(error.retry_after);
      case TelegramApiErrorKind::Unauthorized:
        TLOG_ERROR(kTarget, "[telegram-{}] unauthorized: {}", in.account_id, error.text);
        in.report(im::shared::ChannelState::NeedsReauth, error.text);
        co_await write_state();
        co_return false;
      default: {
        auto delay = im::shared::next_reconnect_delay(backoff);
        auto text = telegram_api_error_text(error);
        TLOG_WARN(kTarget, "[telegram-{}] long-poll error: {}, retry in {}s", in.account_id, text,
                  delay.count());
        in.reconnecting->store(true);
        in.report(im::shared::ChannelState::Reconnecting, text);
        co_return co_await wait(delay);
      }
    }
  }
};

}  // namespace

async::Task<void> telegram_long_poll_loop(TelegramLongPollInputs inputs) {
  auto loop = std::make_unique<PollLoop>();
  loop->in = std::move(inputs);
  loop->state_path = long_poll_state_path(loop->in.channels_root, loop->in.account_id);
  auto ledger_path = handled_ledger_path(loop->in.channels_root, loop->in.account_id);
  auto* l = loop.get();
  auto job = [l, ledger_path] {
    l->ledger = HandledLedger::load(ledger_path);
    l->offset = load_long_poll_offset(l->state_path);
  };
  (void)co_await async::run_blocking(std::move(job));  // the loads give their own defaults
  loop->last_write = loop->in.clock->now();
  if (loop->in.connected_on_identity) {
    auto me = co_await telegram_call<nlohmann::json>(loop->in.poll_client, "getMe",
                                                     nlohmann::ordered_json::object());
    if (me) {
      loop->in.report(im::shared::ChannelState::Connected, std::nullopt);
      loop->first_success_pending = false;
    }
  }
  while (co_await loop->poll_once()) {
  }
}

async::Task<void> telegram_poll_watchdog(std::string account_id, std::shared_ptr<TelegramApi> poll_client,
                                         ChannelStateReporter report,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_poll_ms,
                                         std::shared_ptr<std::atomic<bool>> reconnecting, CancelToken cancel,
                                         async::Clock* clock) {
  while (!cancel.is_cancelled()) {
    auto now = wall_millis(*clock);
    auto last = last_poll_ms->load();
    // Saturating difference taken unsigned: a clock set back (last poll "in the future") counts as a stall.
    std::int64_t diff = (last < 0 && now > std::numeric_limits<std::int64_t>::max() + last)
                            ? std::numeric_limits<std::int64_t>::max()
                        : (last > 0 && now < std::numeric_limits<std::int64_t>::min() + last)
                            ? std::numeric_limits<std::int64_t>::min()
                            : now - last;
    if (static_cast<std::uint64_t>(diff) >= static_cast<std::uint64_t>(kWatchdogStallMillis)) {
      TLOG_WARN(kTarget, "[telegram-{}] watchdog stall: last update {}ms ago, rebuilding client", account_id,
                diff);
      reconnecting->store(true);
      report(im::shared::ChannelState::Reconnecting, std::string("watchdog: long-poll stalled"));
      auto fresh = build_telegram_http_client(poll_client->base_url, poll_client->request_timeout);
      if (fresh)
        co_await poll_client->replace_client(std::move(*fresh));
      else
        TLOG_ERROR(kTarget, "[telegram-{}] watchdog rebuild_client failed: {}", account_id,
                   fresh.error().full_text());
      last_poll_ms->store(wall_millis(*clock));
    }
    if (co_await async::sleep_or_cancel(kWatchdogPeriod, cancel, *clock) == async::WakeReason::Cancelled)
      co_return;
  }
}

}  // namespace tarvo::connector::im::telegram
