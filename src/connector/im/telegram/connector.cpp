#include "connector/im/telegram/connector.h"

#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/cancelled.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/stored_config.h"
#include "logging/logging.h"

namespace tarvo::connector::im::telegram {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram::connector";
constexpr const char* kSenderTarget = "app_lib::connector::im::telegram::sender";
constexpr std::chrono::seconds kFinishedFreshness{90};

async::Task<void> sweep_approvals_loop(std::shared_ptr<ApprovalState> approvals, CancelToken cancel) {
  for (;;) {
    const async::WakeReason woke =
        co_await async::sleep_or_cancel(kApprovalSweepPeriod, cancel, *approvals->clock);
    if (woke == async::WakeReason::Cancelled) break;
    const std::size_t swept = co_await sweep_expired_approvals(approvals);
    (void)swept;
  }
}

im::shared::ImInboundMessage to_inbound_record(TelegramInboundMessage m) {
  im::shared::ImInboundMessage out;
  out.time_ms = m.timestamp_ms;
  out.message_id = m.message_id;
  out.chat_id = m.chat_id;
  out.sender_id = m.sender_id;
  out.sender_name = m.sender_name;
  out.text = m.body;
  out.account = m.account_id;
  out.reply_key = m.message_key;
  for (auto& a : m.attachments)
    out.files.push_back({a.file_id, a.file_name, a.kind == TelegramInboundAttachment::Kind::File});
  out.one_to_one = true;
  out.receipt = std::move(m.receipt);
  return out;
}

namespace ledger = im::shared;

// Whether Telegram may have taken a send its answer did not confirm: the exchange broke after the request
// went (no answer, or one that does not read). Such a send's record stays open.
bool outcome_unknown(const TelegramSendError& error) {
  return error.kind == TelegramSendErrorKind::Transport &&
         error.text.rfind("http connected-then-broke", 0) == 0;
}

// The record as Telegram's answer leaves it: taken (with the id it returned, where it returned one),
// refused, or still open when the answer is unknown.
ledger::DeliveryRecord answered(ledger::DeliveryRecord record, const SendResult<void>& outcome,
                                std::string platform_id = {}) {
  if (outcome) {
    std::string id = platform_id.empty() ? record.platform_id : std::move(platform_id);
    return ledger::taken(std::move(record), std::move(id));
  }
  if (outcome_unknown(outcome.error())) return record;
  return ledger::refused(std::move(record));
}

// The preview of a streamed reply: sent with its message id, nothing to show, a soft failure with its
// reason, or a refusal (unauthorised or forbidden) that ends the send.
struct PreviewOutcome {
  enum class Kind { Sent, Empty, Soft, Hard } kind = Kind::Empty;
  std::int64_t message_id = 0;
  TelegramSendError error;
};

async::Task<PreviewOutcome> preview_send(std::optional<std::int64_t> reply_to,
                                         std::shared_ptr<TelegramApi> api, std::string t,
                                         std::int64_t chat_id, TelegramAttachmentCheck allowed,
                                         std::function<async::Task<void>()> before_send) {
  TelegramRenderedReply reply = co_await render_telegram_html_off_thread(t, std::move(allowed));
  if (reply.chunks.empty()) {
    TLOG_INFO(kSenderTarget, "[telegram-draft] event=preview_empty chunk_count=0");
    co_return PreviewOutcome{};
  }
  co_await before_send();
  const std::size_t n = reply.chunks.size();
  auto sent = co_await telegram_send_html(reply_to, api, reply.chunks[0], chat_id);
  if (sent) {
    TLOG_INFO(
        kSenderTarget,
        "[telegram-draft] event=preview_sent message_id={} chunk_count={} attachment_count={} text_bytes={}",
        *sent, n, reply.attachments.size(), t.size());
    co_return PreviewOutcome{PreviewOutcome::Kind::Sent, *sent, {}};
  }
  TelegramSendError error = sent.error();
  if (error.kind == TelegramSendErrorKind::Transport && error.text.size() >= 12 &&
      error.text.rfind("parse error:", 0) == 0) {
    TLOG_WARN(kSenderTarget, "[telegram-draft] event=preview_parse_fallback chunk_count={} reason={}", n,
              error.text);
    auto plain = co_await telegram_send_message_or_unquoted(
        api, chat_id, first_nonblank_chunk(reply.source_text), std::nullopt, reply_to);
    if (plain) {
      TLOG_INFO(
          kSenderTarget,
          "[telegram-draft] event=preview_sent_plain_fallback message_id={} chunk_count={} text_bytes={}",
          plain->message_id, n, t.size());
      co_return PreviewOutcome{PreviewOutcome::Kind::Sent, plain->message_id, {}};
    }
    error = to_send_error(plain.error());
  }
  const bool hard = error.kind != TelegramSendErrorKind::Transport;
  co_return PreviewOutcome{hard ? PreviewOutcome::Kind::Hard : PreviewOutcome::Kind::Soft, 0,
                           std::move(error)};
}

async::Task<SendResult<void>> preview_edit(std::shared_ptr<TelegramApi> api, std::int64_t chat_id,
                                           std::int64_t message_id, std::string t,
                                           TelegramAttachmentCheck allowed,
                                           std::function<async::Task<void>()> before_edit) {
  TelegramRenderedReply reply = co_await render_telegram_html_off_thread(t, std::move(allowed));
  if (reply.chunks.empty()) {
    TLOG_INFO(kSenderTarget, "[telegram-draft] event=preview_edit_empty message_id={}", message_id);
    co_return SendResult<void>{};
  }
  co_await before_edit();
  auto edited = co_await telegram_edit_message(api, chat_id, message_id, reply.chunks[0],
                                               first_nonblank_chunk(reply.source_text));
  if (edited) {
    TLOG_INFO(kSenderTarget,
              "[telegram-draft] event=preview_edit_ok message_id={} chunk_count={} text_bytes={}", message_id,
              reply.chunks.size(), t.size());
    co_return SendResult<void>{};
  }
  TLOG_WARN(kSenderTarget, "[telegram-draft] event=preview_edit_error message_id={} error={}", message_id,
            edited.error().text);
  co_return tl::unexpected(edited.error());
}

}  // namespace

std::optional<std::int64_t> parse_telegram_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

async::AsyncMutex& telegram_config_lock() {
  static async::AsyncMutex lock;
  return lock;
}

TelegramConnector::TelegramConnector(TelegramConnectorParts parts)
    : bot_id_(std::move(parts.bot_id)),
      bot_username_(std::move(parts.bot_username)),
      api_(std::move(parts.api)),
      channels_root_(std::move(parts.channels_root)),
      reporter_(std::move(parts.reporter)),
      approvals_(std::move(parts.approvals)),
      pairings_(std::move(parts.pairings)),
      clock_(parts.clock),
      config_lock_(parts.config_lock),
      connected_on_identity_(parts.connected_on_identity),
      typing_(std::make_shared<TelegramTypingRegistry>(*parts.clock)) {
  if (!approvals_) approvals_ = std::make_shared<ApprovalState>(api_, *clock_);
}

async::Task<async::Receiver<TelegramInboundMessage>> TelegramConnector::start_telegram(
    CancelToken cancel, std::shared_ptr<im::shared::AskCoordinator> ask) {
  auto [tx, rx] = async::make_channel<TelegramInboundMessage>(kTelegramInboundCapacity);
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, sweep_approvals_loop(approvals_, cancel));

  auto last_poll_ms = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count());
  auto reconnecting = std::make_shared<std::atomic<bool>>(false);
  (void)async::spawn(
      executor, telegram_poll_watchdog(bot_id_, api_, reporter_, last_poll_ms, reconnecting, cancel, clock_));

  TelegramLongPollInputs in;
  in.account_id = bot_id_;
  in.poll_client = api_;
  in.pairings = pairings_;
  in.reply_client = api_;
  in.reply_targets = reply_targets_;
  in.channels_root = channels_root_;
  in.inbound = std::move(tx);
  in.report = reporter_;
  in.approvals = approvals_;
  in.cancel = cancel;
  in.last_poll_ms = last_poll_ms;
  in.reconnecting = reconnecting;
  in.ask = std::move(ask);
  in.clock = clock_;
  in.connected_on_identity = connected_on_identity_;
  async::TaskHandle poll = async::spawn(executor, telegram_long_poll_loop(std::move(in)));
  {
    std::lock_guard lock(poll_mutex_);
    poll_task_ = std::move(poll);
  }
  co_return std::move(rx);
}

async::Task<void> TelegramConnector::wait_transport_ended() {
  std::optional<async::TaskHandle> poll;
  {
    std::lock_guard lock(poll_mutex_);
    poll = poll_task_;
  }
  if (!poll) co_return;
  const Status ended = co_await poll->join();
  (void)ended;
}

async::Task<im::shared::ConnectorResult<im::shared::ImInboundStream>> TelegramConnector::start(
    im::shared::ConnectorStartContext context) {
  auto rx = co_await start_telegram(context.cancel);
  auto [tx, stream] = im::shared::make_inbound_stream();
  auto pump = [](async::Receiver<TelegramInboundMessage> in,
                 async::Sender<im::shared::ImInboundMessage> out) -> async::Task<void> {
    while (auto m = co_await in.receive()) {
      im::shared::ImInboundMessage record = to_inbound_record(std::move(*m));
      Status sent = co_await out.send(std::move(record));
      if (!sent) co_return;
    }
  };
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, pump(std::move(rx), std::move(tx)));
  co_return std::move(stream);
}

async::Task<im::shared::ConnectorResult<void>> TelegramConnector::stop() {
  co_await stop_all_telegram_typing(typing_);
  co_return im::shared::ConnectorResult<void>{};
}

std::optional<std::int64_t> TelegramConnector::chat_id_of(
    const tarvo::runtime::events::ImReplyTarget& target) {
  return parse_telegram_i64(target.external_conversation_key);
}

async::Task<std::optional<std::int64_t>> TelegramConnector::resolve_telegram_chat_id(
    tarvo::runtime::events::ImReplyTarget target) {
  if (auto id = parse_telegram_i64(target.external_conversation_key)) co_return id;
  auto guard = co_await routes_lock_.read();
  auto it = routes_.find(target.session_id);
  if (it == routes_.end()) co_return std::nullopt;
  co_return it->second.chat_id;
}

async::Task<std::optional<std::int64_t>> TelegramConnector::lookup_reply_to_message_id(std::int64_t chat_id) {
  auto guard = co_await routes_lock_.read();
  for (const auto& [id, route] : routes_)
    if (route.chat_id == chat_id) co_return route.reply_to_message_id;
  co_return std::nullopt;
}

async::Task<void> TelegramConnector::set_turn_reply_target(std::string session_id,
                                                           std::optional<std::int64_t> message_id) {
  auto guard = co_await routes_lock_.write();
  if (message_id)
    turn_replies_[session_id] = *message_id;
  else
    turn_replies_.erase(session_id);
}

async::Task<std::optional<std::int64_t>> TelegramConnector::reply_to_for(
    tarvo::runtime::events::ImReplyTarget target, std::int64_t chat_id, bool answer) {
  // A message about one message (its answer or a notice of it) quotes that message.
  if (target.reply_to_message_id)
    if (auto own = parse_telegram_i64(*target.reply_to_message_id)) co_return own;
  if (answer) {
    auto guard = co_await routes_lock_.read();
    if (auto it = turn_replies_.find(target.session_id); it != turn_replies_.end()) co_return it->second;
  }
  co_return co_await lookup_reply_to_message_id(chat_id);
}

async::Task<void> TelegramConnector::set_chat_route(std::string conversation_id, TelegramChatRoute route) {
  auto guard = co_await routes_lock_.write();
  routes_[conversation_id] = route;
}

async::Task<std::optional<TelegramChatRoute>> TelegramConnector::chat_route(std::string conversation_id) {
  auto guard = co_await routes_lock_.read();
  auto it = routes_.find(conversation_id);
  if (it == routes_.end()) co_return std::nullopt;
  co_return it->second;
}

async::Task<im::shared::ConnectorError> TelegramConnector::handle_telegram_send_error(
    std::int64_t chat_id, TelegramSendError error) {
  switch (error.kind) {
    case TelegramSendErrorKind::Unauthorized:
      co_return im::shared::ConnectorError::auth_expired(error.text);
    case TelegramSendErrorKind::Transport: {
      im::shared::ConnectorError failed = im::shared::ConnectorError::transient(error.text);
      failed.message_refused = error.refused;
      co_return failed;
    }
    case TelegramSendErrorKind::Forbidden:
      break;
  }
  TLOG_WARN(kTarget, "[telegram-{}] forbidden when sending to chat={}, removing from allowlist", bot_id_,
            chat_id);
  // The chat of a private conversation is its user: the user leaves the allow-list and loses the routes.
  if (Status removed = co_await remove_telegram_allowlist_user(channels_root_, chat_id, config_lock_);
      removed) {
    auto guard = co_await routes_lock_.write();
    std::erase_if(routes_, [&](const auto& entry) { return entry.second.user_id == chat_id; });
  }
  im::shared::ConnectorError refused = im::shared::ConnectorError::transient("forbidden: " + error.text);
  refused.chat_refuses = true;
  co_return refused;
}

void TelegramConnector::set_attachment_policy(TelegramAttachmentPolicy policy) {
  std::lock_guard lock(policy_mutex_);
  policy_ = std::move(policy);
}

TelegramAttachmentCheck TelegramConnector::attachment_check(const std::string& session_id) const {
  TelegramAttachmentPolicy policy;
  {
    std::lock_guard lock(policy_mutex_);
    policy = policy_;
  }
  if (!policy) return [](const std::filesystem::path&) { return false; };
  // Built at the first candidate, on the rendering's own thread: the policy reads the conversation.
  auto built = std::make_shared<std::optional<TelegramAttachmentCheck>>();
  return [policy, session_id, built](const std::filesystem::path& path) {
    if (!*built) *built = policy(session_id);
    return **built && (**built)(path);
  };
}

async::Task<void> TelegramConnector::finish_telegram_draft(std::string session_id) {
  {
    auto guard = co_await drafts_lock.lock();
    drafts.erase(session_id);
  }
  auto guard = co_await finalized_lock.lock();
  finalized[session_id] = clock_->now();
}

void TelegramConnector::set_delivery_listener(TelegramDeliveryListener listener) {
  std::lock_guard lock(policy_mutex_);
  delivery_listener_ = std::move(listener);
}

async::Task<void> TelegramConnector::record_delivery(std::string session_id, ledger::DeliveryRecord record) {
  TelegramDeliveryListener listener;
  {
    std::lock_guard lock(policy_mutex_);
    listener = delivery_listener_;
  }
  if (listener) co_await listener(std::move(session_id), std::move(record));
}

async::Task<void> TelegramConnector::adopt_telegram_preview(std::string session_id, std::int64_t message_id) {
  auto guard = co_await drafts_lock.lock();
  TelegramDraftState& draft = drafts[session_id];
  // Already streaming into that preview: what it shows stays the start of the answer.
  if (draft.preview_message_id == message_id) co_return;
  draft = TelegramDraftState{};
  draft.preview_message_id = message_id;
}

async::Task<void> TelegramConnector::reset_telegram_draft(std::string session_id) {
  auto guard = co_await drafts_lock.lock();
  drafts.erase(session_id);
}

async::Task<void> TelegramConnector::forget_telegram_finished(std::string session_id) {
  auto guard = co_await finalized_lock.lock();
  finalized.erase(session_id);
  finish_refused.erase(session_id);
  failure_told.erase(session_id);
}

async::Task<bool> TelegramConnector::report_delivery_failure(std::string session_id, std::int64_t chat_id,
                                                             std::string reason,
                                                             std::optional<std::int64_t> reply_to,
                                                             std::optional<std::int64_t> stale_preview) {
  TLOG_WARN(kTarget, "[telegram-{}] event=delivery_failed session={} chat={} reason={}", bot_id_, session_id,
            chat_id, reason);
  // The notice is on the ledger, so a restart that finds it unanswered tells the chat again.
  const ledger::DeliveryRecord record{ledger::DeliveryKind::Notice, {}, {}, ledger::DeliveryState::Open,
                                      kTelegramFailureNotice};
  co_await record_delivery(session_id, record);
  auto notice = co_await telegram_send_with_retry(api_, chat_id, kTelegramFailureNotice, reply_to);
  co_await record_delivery(session_id, answered(record, notice));
  if (!notice) {
    TLOG_WARN(kTarget, "[telegram-{}] event=delivery_failure_notice_failed chat={} reason={}", bot_id_,
              chat_id, notice.error().text);
    // Known to have nothing before the stream reads as ended: a turn's end that waits for it never finds it
    // ended without the chat's outcome, so it keeps the message for the teller instead of settling it.
    auto guard = co_await finalized_lock.lock();
    finish_refused.insert(session_id);
  } else if (stale_preview) {
    // The notice stands for the answer now: the preview it was to finish would stand beside it as it streamed.
    auto removed = co_await telegram_delete_message(api_, chat_id, *stale_preview);
    if (!removed)
      TLOG_WARN(kTarget, "[telegram-{}] event=stale_preview_delete_failed session={} message_id={} reason={}",
                bot_id_, session_id, *stale_preview, telegram_api_error_text(removed.error()));
  }
  // Marked finished only once the notice's fate is known, so the turn's end does not try the same answer a
  // second time; until then the stream still runs for whoever waits for its end.
  co_await finish_telegram_draft(session_id);
  report_delivery_failed(std::move(reason));
  co_return static_cast<bool>(notice);
}

void TelegramConnector::report_delivery_failed(std::string reason) {
  delivery_failing_.store(true);
  if (reporter_)
    reporter_(im::shared::ChannelState::Connected, std::string(kTelegramDeliveryFailedPrefix) + reason);
}

void TelegramConnector::report_delivery_recovered() {
  if (delivery_failing_.exchange(false) && reporter_)
    reporter_(im::shared::ChannelState::Connected, std::nullopt);
}

async::Task<void> TelegramConnector::mark_draft_preview_disabled(std::string session_id) {
  auto guard = co_await drafts_lock.lock();
  if (auto it = drafts.find(session_id); it != drafts.end()) it->second.preview_disabled = true;
}

async::Task<bool> TelegramConnector::telegram_reply_already_delivered(std::string session_id) {
  {
    // A draft that streamed text (its end is on the way); a preview only adopted from a lost run has
    // shown nothing of this turn yet.
    auto guard = co_await drafts_lock.lock();
    if (auto it = drafts.find(session_id); it != drafts.end() && !it->second.text.empty()) co_return true;
  }
  const auto now = clock_->now();
  auto guard = co_await finalized_lock.lock();
  std::erase_if(finalized, [&](const auto& entry) {
    return entry.second < now && now - entry.second > kFinishedFreshness;
  });
  co_return finalized.contains(session_id);
}

async::Task<bool> TelegramConnector::telegram_finish_refused(std::string session_id) {
  auto guard = co_await finalized_lock.lock();
  co_return finish_refused.contains(session_id);
}

async::Task<bool> TelegramConnector::telegram_stream_ended(std::string session_id) {
  auto guard = co_await drafts_lock.lock();
  auto it = drafts.find(session_id);
  co_return it == drafts.end() || it->second.text.empty();
}

async::Task<im::shared::ConnectorResult<void>> TelegramConnector::send(
    tarvo::runtime::events::ImReplyTarget target, im::shared::OutboundMessage message) {
  if (auto* chunk = std::get_if<im::shared::outbound::AiCardChunk>(&message))
    co_return co_await send_chunk(std::move(target), std::move(*chunk));
  if (std::holds_alternative<im::shared::outbound::AiCardFail>(message))
    co_return co_await send_failure(std::move(target));
  std::string text = std::holds_alternative<im::shared::outbound::Text>(message)
                         ? std::get<im::shared::outbound::Text>(message).text
                         : std::get<im::shared::outbound::Markdown>(message).text;
  const bool answer = std::holds_alternative<im::shared::outbound::Markdown>(message);
  auto chat_id = co_await resolve_telegram_chat_id(target);
  if (!chat_id) co_return tl::unexpected(im::shared::ConnectorError::transient(kTelegramChatIdMissing));
  auto reply_to = co_await reply_to_for(target, *chat_id, answer);
  auto sent = co_await telegram_send_rendered_chunks(reply_to, api_, std::move(text), *chat_id,
                                                     attachment_check(target.session_id));
  if (sent) {
    report_delivery_recovered();
    co_return im::shared::ConnectorResult<void>{};
  }
  auto error = sent.error();
  // The failure notice stands for a lost answer only: a notice the platform refused (one that a chat
  // answered busy, say) is not replaced by another.
  bool told = false;
  if (answer && error.kind == TelegramSendErrorKind::Transport)
    told = co_await report_delivery_failure(target.session_id, *chat_id, error.text, reply_to);
  im::shared::ConnectorError failed = co_await handle_telegram_send_error(*chat_id, std::move(error));
  failed.chat_told = told;
  co_return tl::unexpected(std::move(failed));
}

async::Task<im::shared::ConnectorResult<void>> TelegramConnector::send_chunk(
    tarvo::runtime::events::ImReplyTarget target, im::shared::outbound::AiCardChunk chunk) {
  auto chat_id = co_await resolve_telegram_chat_id(target);
  if (!chat_id) co_return tl::unexpected(im::shared::ConnectorError::transient(kTelegramChatIdMissing));
  auto reply_to = co_await reply_to_for(target, *chat_id, true);
  const std::string& session = target.session_id;

  DraftAction action;
  {
    auto guard = co_await drafts_lock.lock();
    action = plan_draft_action(drafts[session], chunk.text, chunk.finished, clock_->now());
  }
  const TelegramAttachmentCheck allowed = attachment_check(session);

  if (std::holds_alternative<draft_action::None>(action)) {
    if (chunk.finished) {
      TLOG_INFO(kTarget, "[telegram-draft] event=final_noop session={} reason=empty_or_stopped", session);
      auto guard = co_await drafts_lock.lock();
      drafts.erase(session);
    }
    co_return im::shared::ConnectorResult<void>{};
  }

  if (auto* preview = std::get_if<draft_action::SendPreview>(&action)) {
    const std::size_t bytes = preview->text.size();
    TLOG_INFO(kTarget, "[telegram-draft] event=preview_send_start session={} text_bytes={}", session, bytes);
    // On file before it goes, then with the message_id Telegram returned: a stop before that answer leaves
    // a preview nothing can address (the next start tells the chat anew), one after it the id the next
    // start finishes it by.
    const ledger::DeliveryRecord record{ledger::DeliveryKind::Placeholder, {}, {}, ledger::DeliveryState::Open,
                                        preview->text};
    bool recorded = false;
    auto before_send = [this, session, record, &recorded]() -> async::Task<void> {
      recorded = true;
      co_await record_delivery(session, record);
    };
    auto outcome = co_await preview_send(reply_to, api_, preview->text, *chat_id, allowed, before_send);
    if (recorded) {
      if (outcome.kind == PreviewOutcome::Kind::Sent)
        co_await record_delivery(session, ledger::taken(record, std::to_string(outcome.message_id)));
      else if (!outcome_unknown(outcome.error))
        co_await record_delivery(session, ledger::refused(record));
    }
    switch (outcome.kind) {
      case PreviewOutcome::Kind::Sent: {
        TLOG_INFO(kTarget, "[telegram-draft] event=preview_sent session={} message_id={} text_bytes={}",
                  session, outcome.message_id, bytes);
        auto guard = co_await drafts_lock.lock();
        if (auto it = drafts.find(session); it != drafts.end()) {
          it->second.preview_message_id = outcome.message_id;
          it->second.last_edit_at = clock_->now();
          it->second.preview_disabled = false;
        }
        break;
      }
      case PreviewOutcome::Kind::Empty:
        TLOG_INFO(kTarget, "[telegram-draft] event=preview_empty session={}", session);
        break;
      case PreviewOutcome::Kind::Soft:
        TLOG_WARN(kTarget, "[telegram-draft] event=preview_send_error session={} reason={}", session,
                  outcome.error.text);
        co_await mark_draft_preview_disabled(session);
        break;
      case PreviewOutcome::Kind::Hard:
        // Refused for good (the bot blocked, its token revoked): no stream stands in the chat for the turn
        // to wait on.
        co_await reset_telegram_draft(session);
        co_return tl::unexpected(co_await handle_telegram_send_error(*chat_id, std::move(outcome.error)));
    }
    co_return im::shared::ConnectorResult<void>{};
  }

  if (auto* edit = std::get_if<draft_action::EditPreview>(&action)) {
    const std::size_t bytes = edit->text.size();
    TLOG_INFO(kTarget, "[telegram-draft] event=preview_edit_start session={} message_id={} text_bytes={}",
              session, edit->message_id, bytes);
    const ledger::DeliveryRecord record{ledger::DeliveryKind::Edit, {}, std::to_string(edit->message_id),
                                        ledger::DeliveryState::Open, edit->text};
    bool recorded = false;
    auto before_edit = [this, session, record, &recorded]() -> async::Task<void> {
      recorded = true;
      co_await record_delivery(session, record);
    };
    auto edited = co_await preview_edit(api_, *chat_id, edit->message_id, edit->text, allowed, before_edit);
    if (recorded) co_await record_delivery(session, answered(record, edited));
    if (edited) {
      TLOG_INFO(kTarget, "[telegram-draft] event=preview_edit_ok session={} message_id={} text_bytes={}",
                session, edit->message_id, bytes);
      auto guard = co_await drafts_lock.lock();
      if (auto it = drafts.find(session); it != drafts.end()) {
        it->second.last_edit_at = clock_->now();
        it->second.preview_disabled = false;
      }
      co_return im::shared::ConnectorResult<void>{};
    }
    if (edited.error().kind != TelegramSendErrorKind::Transport) {
      co_await reset_telegram_draft(session);
      co_return tl::unexpected(co_await handle_telegram_send_error(*chat_id, std::move(edited.error())));
    }
    TLOG_WARN(kTarget, "[telegram-draft] event=preview_edit_error session={} message_id={} reason={}",
              session, edit->message_id, edited.error().text);
    co_await mark_draft_preview_disabled(session);
    co_return im::shared::ConnectorResult<void>{};
  }

  // The final delivery, with or without the preview.
  std::optional<std::int64_t> preview_id;
  std::string text;
  if (auto* final_edit = std::get_if<draft_action::FinalEdit>(&action)) {
    preview_id = final_edit->message_id;
    text = std::move(final_edit->text);
  } else {
    text = std::move(std::get<draft_action::FinalSend>(action).text);
  }
  const std::size_t bytes = text.size();
  if (preview_id)
    TLOG_INFO(
        kTarget,
        "[telegram-draft] event=final_send_start session={} mode=edit_preview message_id={} text_bytes={}",
        session, *preview_id, bytes);
  else
    TLOG_INFO(kTarget, "[telegram-draft] event=final_send_start session={} mode=no_preview text_bytes={}",
              session, bytes);
  // The whole answer on file before it goes: the finish of the preview by its id, or a text of its own. A
  // stop before Telegram's answer leaves the next start to finish the same preview with the same answer,
  // never to put the failure notice over an answer the chat may show already.
  const ledger::DeliveryRecord record{preview_id ? ledger::DeliveryKind::Finish : ledger::DeliveryKind::Text,
                                      {},
                                      preview_id ? std::to_string(*preview_id) : std::string(),
                                      ledger::DeliveryState::Open,
                                      text};
  co_await record_delivery(session, record);
  auto delivered =
      co_await telegram_finalize_draft(preview_id, reply_to, api_, std::move(text), *chat_id, allowed);
  co_await record_delivery(session, answered(record, delivered));
  if (!delivered) {
    auto error = delivered.error();
    bool told = false;
    if (error.kind == TelegramSendErrorKind::Transport) {
      // Marked finished all the same (the answer is not tried again here); where the notice was not taken
      // the chat has nothing of it, and the turn's end does not count the stream as ended.
      told = co_await report_delivery_failure(session, *chat_id, error.text, reply_to, preview_id);
    } else {
      co_await reset_telegram_draft(session);
    }
    im::shared::ConnectorError failed = co_await handle_telegram_send_error(*chat_id, std::move(error));
    failed.chat_told = told;
    co_return tl::unexpected(std::move(failed));
  }
  if (preview_id)
    TLOG_INFO(kTarget,
              "[telegram-draft] event=final_sent session={} mode=edit_preview message_id={} text_bytes={}",
              session, *preview_id, bytes);
  else
    TLOG_INFO(kTarget, "[telegram-draft] event=final_sent session={} mode=no_preview text_bytes={}", session,
              bytes);
  co_await finish_telegram_draft(session);
  report_delivery_recovered();
  co_return im::shared::ConnectorResult<void>{};
}

async::Task<im::shared::ConnectorResult<void>> TelegramConnector::send_failure(
    tarvo::runtime::events::ImReplyTarget target) {
  auto chat_id = co_await resolve_telegram_chat_id(target);
  if (!chat_id) co_return tl::unexpected(im::shared::ConnectorError::transient(kTelegramChatIdMissing));
  auto reply_to = co_await reply_to_for(target, *chat_id, true);
  const std::string& session = target.session_id;
  {
    // Closed with the marker already (by the run's failure, or by the turn's end before it): told once.
    auto guard = co_await finalized_lock.lock();
    if (failure_told.contains(session)) co_return im::shared::ConnectorResult<void>{};
  }
  std::optional<std::int64_t> preview_id;
  {
    auto guard = co_await drafts_lock.lock();
    preview_id = drafts[session].preview_message_id;
  }
  // The notice finishes the preview by its id, or goes as a message of its own; on file before it goes.
  const ledger::DeliveryRecord record{preview_id ? ledger::DeliveryKind::Finish : ledger::DeliveryKind::Notice,
                                      {},
                                      preview_id ? std::to_string(*preview_id) : std::string(),
                                      ledger::DeliveryState::Open,
                                      kTelegramFailureNotice};
  co_await record_delivery(session, record);
  SendResult<void> delivered;
  if (preview_id) {
    TLOG_WARN(kTarget,
              "[telegram-draft] event=stream_error_fail_start session={} mode=edit_preview message_id={}",
              session, *preview_id);
    delivered =
        co_await telegram_finalize_draft(preview_id, reply_to, api_, kTelegramFailureNotice, *chat_id);
  } else {
    TLOG_WARN(kTarget, "[telegram-draft] event=stream_error_fail_start session={} mode=no_preview", session);
    auto sent = co_await telegram_send_rendered_chunks(reply_to, api_, kTelegramFailureNotice, *chat_id);
    if (!sent) delivered = tl::unexpected(sent.error());
  }
  co_await record_delivery(session, answered(record, delivered));
  if (!delivered) {
    // Nothing of this turn's text may lead the next answer; nothing reached the chat, which is known before
    // the stream reads as ended.
    {
      auto guard = co_await finalized_lock.lock();
      finish_refused.insert(session);
    }
    co_await finish_telegram_draft(session);
    auto error = delivered.error();
    if (error.kind == TelegramSendErrorKind::Transport) report_delivery_failed(error.text);
    co_return tl::unexpected(co_await handle_telegram_send_error(*chat_id, std::move(error)));
  }
  if (preview_id)
    TLOG_WARN(kTarget,
              "[telegram-draft] event=stream_error_fail_sent session={} mode=edit_preview message_id={}",
              session, *preview_id);
  else
    TLOG_WARN(kTarget, "[telegram-draft] event=stream_error_fail_sent session={} mode=no_preview", session);
  co_await finish_telegram_draft(session);
  {
    auto guard = co_await finalized_lock.lock();
    failure_told.insert(session);
  }
  co_return im::shared::ConnectorResult<void>{};
}

async::Task<Status> remove_telegram_allowlist_user(std::filesystem::path channels_root, std::int64_t user_id,
                                                   async::AsyncMutex* config_lock) {
  auto guard = co_await config_lock->lock();
  auto work = [channels_root, user_id]() -> Status {
    auto config = im::telegram::load_telegram_stored_config(channels_root);
    if (!config) return fail(config.error());
    if (!*config) return {};
    auto& list = (*config)->allowlist;
    const auto before = list.size();
    std::erase_if(list, [&](const im::telegram::AllowlistEntry& e) { return e.user_id == user_id; });
    if (list.size() == before) return {};
    (*config)->metadata.updated_at = telegram_utc_text(std::chrono::system_clock::now());
    return im::telegram::save_telegram_stored_config(channels_root, **config);
  };
  co_return co_await async::run_blocking(std::move(work));
}

}  // namespace tarvo::connector::im::telegram
