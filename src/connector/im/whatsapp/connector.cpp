#include "connector/im/whatsapp/connector.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "connector/im/whatsapp/markdown.h"
#include "connector/im/whatsapp/sender.h"
#include "logging/logging.h"

namespace tarvo::connector::im::whatsapp {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::whatsapp";

bool interval_passed(const WhatsAppReplyState& state, async::Clock::MonoTime now) {
  if (!state.last_edit_at || now < *state.last_edit_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_edit_at).count() >= 2;
}

}  // namespace

WhatsAppReplyAction observe_chunk(WhatsAppReplyState& state, const std::string& text, bool final,
                                  async::Clock::MonoTime now) {
  if (state.finalized) return reply_action::DropAfterFinalized{};
  state.buffer += text;
  if (!state.msg_id) {
    if (final) {
      state.finalized = true;
      return reply_action::SendFinal{std::exchange(state.buffer, {})};
    }
    return reply_action::StartPlaceholder{kPlaceholderText};
  }
  if (final) {
    state.finalized = true;
    return reply_action::EditFinal{*state.msg_id, state.buffer};
  }
  if (interval_passed(state, now) && state.edit_count < kEditLimit) {
    return reply_action::EditPlaceholder{*state.msg_id, state.buffer};
  }
  return reply_action::Buffer{};
}

WhatsAppReplyAction observe_fail(WhatsAppReplyState& state) {
  if (state.finalized) return reply_action::Noop{};
  state.finalized = true;
  if (state.msg_id) return reply_action::EditFailMessage{*state.msg_id};
  return reply_action::Noop{};
}

WhatsappConnector::WhatsappConnector(std::filesystem::path downloads_dir,
                                     WhatsAppStateReporter state_reporter, async::Clock& clock)
    : downloads_dir(std::move(downloads_dir)),
      state_reporter(std::move(state_reporter)),
      client_task(std::make_shared<Locked<std::optional<async::TaskHandle>>>()),
      pairing_state(std::make_shared<Locked<WhatsAppPairingState>>()),
      inbound_sender(std::make_shared<Locked<std::optional<async::Sender<shared::ImInboundMessage>>>>()),
      client(std::make_shared<Locked<std::shared_ptr<WaClient>>>()),
      last_inbound(std::make_shared<RwLocked<std::map<std::string, WhatsAppInboundRef>>>()),
      reply_states(std::make_shared<Locked<std::map<std::string, WhatsAppReplyState>>>()),
      dedup(std::make_shared<shared::InboundDedup>()),
      clock_(clock) {}

async::Task<shared::ConnectorResult<shared::ImInboundStream>> WhatsappConnector::start(
    shared::ConnectorStartContext context) {
  (void)context;
  auto [sender, receiver] = async::make_channel<shared::ImInboundMessage>(kInboundQueueCapacity);
  {
    auto guard = co_await inbound_sender->mutex.lock();
    inbound_sender->value = std::move(sender);  // an earlier stream ends once drained
  }
  TLOG_INFO(kTarget, "[whatsapp] inbound stream attached");
  co_return shared::ImInboundStream(std::move(receiver));
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::stop() {
  {
    auto guard = co_await last_inbound->lock.write();
    last_inbound->value.clear();
  }
  {
    auto guard = co_await reply_states->mutex.lock();
    reply_states->value.clear();
  }
  {
    std::lock_guard lock(unsent_mutex_);
    failed_replies_.clear();
  }
  {
    auto guard = co_await client->mutex.lock();
    client->value.reset();
  }
  {
    auto guard = co_await inbound_sender->mutex.lock();
    inbound_sender->value.reset();
  }
  co_await end_client();
  co_return shared::ConnectorResult<void>{};
}

async::Task<void> WhatsappConnector::end_client() {
  std::optional<async::TaskHandle> task;
  {
    auto guard = co_await client_task->mutex.lock();
    task = std::exchange(client_task->value, std::nullopt);
  }
  if (!task) co_return;
  // The sends on their way keep the connection a while: the service's answers name the ids the next start
  // finishes their messages by, and a send whose answer a stop cut leaves nothing to address.
  for (int waited = 0; sends_in_flight_.load() > 0 && waited < kSendsSettleChecks; ++waited)
    co_await async::sleep_for(kSendsSettlePoll);
  task->abort();
  // Stopped means ended: the session and its socket are gone before a next client opens the store.
  (void)co_await task->join();
  TLOG_INFO(kTarget, "[whatsapp] bot task aborted");
}

async::Task<void> WhatsappConnector::close_inbound() {
  auto guard = co_await inbound_sender->mutex.lock();
  if (inbound_sender->value) inbound_sender->value->close();
}

async::Task<shared::ConnectorResult<shared::RegistrationStart>> WhatsappConnector::begin_registration() {
  co_return tl::unexpected(shared::ConnectorError::not_supported(
      "whatsapp::begin_registration — manager 走 start_pairing_session(paths)"));
}

async::Task<shared::ConnectorResult<shared::RegistrationStatus>> WhatsappConnector::poll_registration(
    std::string device_code) {
  (void)device_code;
  co_return tl::unexpected(
      shared::ConnectorError::not_supported("whatsapp::poll_registration — manager 走 poll_pairing_state()"));
}

async::Task<std::optional<WhatsAppReplyState>> WhatsappConnector::remove_reply_state(std::string session_id) {
  auto guard = co_await reply_states->mutex.lock();
  auto taken = reply_states->value.extract(session_id);
  if (!taken) co_return std::nullopt;
  co_return std::move(taken.mapped());
}

async::Task<std::optional<WhatsAppInboundRef>> WhatsappConnector::inbound_ref(std::string conversation_id) {
  auto guard = co_await last_inbound->lock.read();
  auto it = last_inbound->value.find(conversation_id);
  if (it == last_inbound->value.end()) co_return std::nullopt;
  co_return it->second;
}

bool WhatsappConnector::answer_waits_for_connection(const std::string& session_id) {
  std::lock_guard lock(unsent_mutex_);
  return unsent_.erase(session_id) != 0;
}

async::Task<bool> WhatsappConnector::signed_out() {
  // The logged-out and replaced events empty the inbound slot, which only a new start fills again.
  auto guard = co_await inbound_sender->mutex.lock();
  co_return !inbound_sender->value.has_value();
}

std::optional<shared::ConnectorError> WhatsappConnector::channel_refusal() {
  std::lock_guard lock(unsent_mutex_);
  return channel_refused_;
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::send(runtime::events::ImReplyTarget target,
                                                                   shared::OutboundMessage message) {
  std::shared_ptr<WaClient> handle;
  {
    auto guard = co_await client->mutex.lock();
    handle = client->value;
  }
  if (!handle) co_return tl::unexpected(shared::ConnectorError::transient(kNotRunningText));
  ++sends_in_flight_;
  struct InFlight {
    std::atomic<int>& count;
    ~InFlight() { --count; }
  } in_flight{sends_in_flight_};
  // The service refused the channel: nothing it is sent arrives, and asking again costs a call a piece.
  if (auto refusal = channel_refusal()) co_return tl::unexpected(std::move(*refusal));
  const auto* chunk = std::get_if<shared::outbound::AiCardChunk>(&message);
  const bool answer =
      std::holds_alternative<shared::outbound::Markdown>(message) || (chunk && chunk->finished);
  const bool ends_reply = answer || std::holds_alternative<shared::outbound::AiCardFail>(message);
  const bool notice = std::holds_alternative<shared::outbound::Text>(message);
  std::optional<shared::OutboundMessage> notice_again;
  if (notice) notice_again = message;
  auto sent = co_await send_with(handle, target, std::move(message));
  if (notice_again) sent = co_await notice_after_login(target, std::move(*notice_again), std::move(sent));
  if (!sent && whatsapp_refuses_channel(sent.error())) {
    bool first = false;
    {
      std::lock_guard lock(unsent_mutex_);
      first = !channel_refused_;
      if (first) {
        channel_refused_ = sent.error();
        channel_refused_->chat_refuses = true;
      }
    }
    if (first) {
      TLOG_WARN(kTarget, "[whatsapp] the service lets this account send nothing; sends stop until the channel "
                         "starts again: {}",
                sent.error().display());
      if (state_reporter) state_reporter(shared::ChannelState::ConfigError, sent.error().text);
    }
    (void)co_await remove_reply_state(target.session_id);
    shared::ConnectorError refused = sent.error();
    refused.chat_refuses = true;
    co_return tl::unexpected(std::move(refused));
  }
  if (ends_reply) {
    std::lock_guard lock(unsent_mutex_);
    if (!sent && whatsapp_not_logged_in(sent.error()))
      unsent_.insert(target.session_id);
    else
      unsent_.erase(target.session_id);
  }
  if (sent || !whatsapp_chat_refuses(sent.error()) || !(ends_reply || notice)) co_return sent;
  // The chat refuses the account: this message never arrives. An answer's failure message tells the chat
  // in its place when the service takes that; a refusal of it too, or of a notice, leaves nothing to wait
  // for.
  shared::ConnectorError failed = sent.error();
  TLOG_WARN(kTarget, "[whatsapp] chat {} refused the message: {}", target.external_conversation_key,
            failed.display());
  if (answer) {
    auto told = co_await whatsapp_send_text(handle, target.external_conversation_key, kFailMessageText);
    failed.chat_told = told.has_value();
    failed.chat_refuses = !told && whatsapp_chat_refuses(told.error());
  } else {
    failed.chat_refuses = true;
  }
  // The reply is over either way: kept finalized, it would drop every chunk of the conversation's next
  // answer.
  if (ends_reply && (failed.chat_told || failed.chat_refuses))
    (void)co_await remove_reply_state(target.session_id);
  co_return tl::unexpected(std::move(failed));
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::notice_after_login(
    runtime::events::ImReplyTarget target, shared::OutboundMessage notice,
    shared::ConnectorResult<void> sent) {
  // The client logs in again by itself after a start or a lost connection, within seconds: until then a
  // notice is not refused, it waits. Taken as the chat's answer, it would settle its message without a
  // word in the chat.
  for (int wait = 0; !sent && whatsapp_not_logged_in(sent.error()) && wait < kLoginWaits; ++wait) {
    co_await async::sleep_for(kLoginPoll);
    std::shared_ptr<WaClient> handle;
    {
      auto guard = co_await client->mutex.lock();
      handle = client->value;
    }
    bool ending = false;
    {
      auto guard = co_await client_task->mutex.lock();
      ending = !client_task->value.has_value();
    }
    // Stopped meanwhile (or stopping: the client's end waits for the sends on their way): not sent, for the
    // road to send it through the channel that runs, or leave it to the record it went under for the next
    // start.
    if (!handle || ending) co_return tl::unexpected(shared::ConnectorError::transient(kNotRunningText));
    if (auto refusal = channel_refusal()) co_return tl::unexpected(std::move(*refusal));
    // Logged out for good (unlinked, or taken over): no login comes back without a new pairing.
    if (co_await signed_out()) break;
    sent = co_await send_with(std::move(handle), target, notice);
  }
  co_return sent;
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::send_with(std::shared_ptr<WaClient> handle,
                                                                        runtime::events::ImReplyTarget target,
                                                                        shared::OutboundMessage message) {
  if (auto* text = std::get_if<shared::outbound::Text>(&message)) {
    auto sent =
        co_await whatsapp_send_text(handle, target.external_conversation_key, std::move(text->text));
    if (!sent) co_return tl::unexpected(sent.error());
    co_return shared::ConnectorResult<void>{};
  }
  if (auto* markdown = std::get_if<shared::outbound::Markdown>(&message)) {
    auto sent = co_await whatsapp_send_text(handle, target.external_conversation_key,
                                            markdown_to_whatsapp(markdown->text));
    if (!sent) co_return tl::unexpected(sent.error());
    co_return shared::ConnectorResult<void>{};
  }
  if (auto* chunk = std::get_if<shared::outbound::AiCardChunk>(&message)) {
    co_return co_await send_chunk(handle, std::move(target), std::move(chunk->text), chunk->finished);
  }
  co_return co_await send_fail(handle, std::move(target));
}

async::Task<void> WhatsappConnector::react(std::shared_ptr<WaClient> handle, std::string session_id,
                                           std::string emoji, std::string failure_log) {
  // The read lock stays held while the reaction is on its way, so a new inbound message waits for it.
  auto guard = co_await last_inbound->lock.read();
  auto it = last_inbound->value.find(session_id);
  if (it == last_inbound->value.end()) co_return;
  const auto ref = it->second;
  // A named value, not a temporary of the await expression: g++ 12 may destroy those twice.
  std::optional<std::string> participant;
  if (ref.is_group) participant = ref.sender_jid;
  auto sent = co_await whatsapp_send_reaction(handle, ref.chat_jid, ref.message_id, std::move(participant),
                                              std::move(emoji));
  if (!sent) TLOG_DEBUG(kTarget, "{}{}", failure_log, sent.error().display());
}

async::Task<void> WhatsappConnector::adopt_placeholder(std::string session_id, std::string message_id) {
  auto guard = co_await reply_states->mutex.lock();
  WhatsAppReplyState& state = reply_states->value[session_id];
  state = WhatsAppReplyState{};
  state.msg_id = std::move(message_id);
  state.reacted = true;
  state.adopted = true;
}

async::Task<void> WhatsappConnector::begin_reply(std::string session_id) {
  {
    // Kept, an earlier reply's finalized entry would drop this turn's every piece as that reply's tail, and
    // its placeholder would take this turn's answer where the earlier one's teller finishes it again.
    auto guard = co_await reply_states->mutex.lock();
    reply_states->value.erase(session_id);
  }
  std::lock_guard lock(unsent_mutex_);
  failed_replies_.erase(session_id);
  unsent_.erase(session_id);
}

async::Task<bool> WhatsappConnector::reply_adopted(std::string session_id) {
  auto guard = co_await reply_states->mutex.lock();
  auto it = reply_states->value.find(session_id);
  co_return it != reply_states->value.end() && it->second.adopted;
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::send_chunk(
    std::shared_ptr<WaClient> handle, runtime::events::ImReplyTarget target, std::string text, bool final) {
  const auto now = clock_.now();
  const auto& session = target.session_id;
  const auto& chat = target.external_conversation_key;
  {
    // The empty final piece of a reply that ended failed has nothing to say; any other piece begins a new
    // reply.
    std::lock_guard lock(unsent_mutex_);
    if (auto it = failed_replies_.find(session); it != failed_replies_.end()) {
      if (final && text.empty() && !it->second.ended) {
        it->second.ended = true;
        co_return shared::ConnectorResult<void>{};
      }
      failed_replies_.erase(it);
    }
  }
  WhatsAppReplyAction action;
  {
    auto guard = co_await reply_states->mutex.lock();
    WhatsAppReplyState& state = reply_states->value[session];
    // The chat refused this reply's placeholder: its further pieces are kept, not sent, until its end goes
    // once more (a few sends a reply, not one a piece).
    if (state.refused && !final) {
      state.buffer += text;
      auto refused = shared::ConnectorError::fatal("whatsapp: the chat refused this reply");
      refused.chat_refuses = true;
      co_return tl::unexpected(std::move(refused));
    }
    if (state.refused && final) state.refused = false;  // its whole text goes once, as a message
    action = observe_chunk(state, text, final, now);
  }
  if (auto* start = std::get_if<reply_action::StartPlaceholder>(&action)) {
    bool reacted = false;
    {
      auto guard = co_await reply_states->mutex.lock();
      auto it = reply_states->value.find(session);
      reacted = it != reply_states->value.end() && it->second.reacted;
    }
    if (!reacted) {
      co_await react(handle, session, kReactionPending, "[whatsapp] reaction send failed (best-effort): ");
    }
    // On file before it goes, then with the id the service's answer returned: a stop before that answer
    // leaves a placeholder nobody can address (the next start tells the chat anew); one after it leaves
    // the id the next start finishes it by.
    shared::DeliveryRecord record{shared::DeliveryKind::Placeholder, {}, {}, shared::DeliveryState::Open,
                                  start->text};
    auto id = co_await send_on_record(handle, session, chat, std::move(record));
    if (!id) {
      if (whatsapp_chat_refuses(id.error())) {
        auto guard = co_await reply_states->mutex.lock();
        if (auto it = reply_states->value.find(session); it != reply_states->value.end()) it->second.refused = true;
      }
      co_return tl::unexpected(id.error());
    }
    {
      auto guard = co_await reply_states->mutex.lock();
      auto it = reply_states->value.find(session);
      if (it != reply_states->value.end()) {
        it->second.msg_id = *id;
        it->second.last_edit_at = now;
        it->second.edit_count = 1;
        it->second.reacted = true;
      }
    }
    co_return shared::ConnectorResult<void>{};
  }
  if (auto* edit = std::get_if<reply_action::EditPlaceholder>(&action)) {
    // The text so far stays out of the record: the finish carries the whole answer.
    shared::DeliveryRecord record{
        shared::DeliveryKind::Edit, {}, edit->msg_id, shared::DeliveryState::Open, {}};
    auto edited = co_await edit_on_record(handle, session, chat, std::move(record), edit->text);
    if (!edited) {
      TLOG_DEBUG(kTarget, "[whatsapp] edit_placeholder failed (silent retry): {}", edited.error().display());
      co_return shared::ConnectorResult<void>{};
    }
    auto guard = co_await reply_states->mutex.lock();
    auto it = reply_states->value.find(session);
    if (it != reply_states->value.end()) {
      it->second.last_edit_at = now;
      if (it->second.edit_count < std::numeric_limits<std::uint32_t>::max()) ++it->second.edit_count;
    }
    co_return shared::ConnectorResult<void>{};
  }
  if (auto* send_final = std::get_if<reply_action::SendFinal>(&action)) {
    // The whole answer as a message of its own: counted as the chat's only once the service's ack took it.
    shared::DeliveryRecord record{
        shared::DeliveryKind::Text, {}, {}, shared::DeliveryState::Open, send_final->text};
    auto id = co_await send_on_record(handle, session, chat, std::move(record));
    if (!id) co_return tl::unexpected(id.error());  // the entry stays, finalized
    (void)co_await remove_reply_state(session);
    co_return shared::ConnectorResult<void>{};
  }
  if (auto* edit_final = std::get_if<reply_action::EditFinal>(&action)) {
    shared::DeliveryRecord record{
        shared::DeliveryKind::Finish, {}, edit_final->msg_id, shared::DeliveryState::Open, edit_final->text};
    auto edited = co_await edit_on_record(handle, session, chat, std::move(record), edit_final->text);
    if (!edited &&
        (whatsapp_send_outcome_unknown(edited.error()) || whatsapp_not_logged_in(edited.error()))) {
      // The edit may have taken (its answer lost), or could not go yet: the answer as a message of its own
      // beside the placeholder would tell it twice. Its record stays open, and whoever tells the message next
      // makes the same edit again by the placeholder's id, which shows once however often it is made.
      TLOG_WARN(kTarget, "[whatsapp] edit_final unanswered, left to its record: {}", edited.error().display());
      (void)co_await remove_reply_state(session);
      co_return tl::unexpected(edited.error());
    }
    if (!edited) {
      TLOG_WARN(kTarget, "[whatsapp] edit_final failed, falling back to send_text: {}",
                edited.error().display());
      shared::DeliveryRecord own{
          shared::DeliveryKind::Text, {}, {}, shared::DeliveryState::Open, edit_final->text};
      auto sent = co_await send_on_record(handle, session, chat, std::move(own));
      if (!sent) co_return tl::unexpected(sent.error());
    }
    if (!co_await reply_adopted(session))
      co_await react(handle, session, kReactionDone, "[whatsapp] final reaction failed: ");
    (void)co_await remove_reply_state(session);
    co_return shared::ConnectorResult<void>{};
  }
  co_return shared::ConnectorResult<void>{};  // Buffer, DropAfterFinalized, Noop
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::send_fail(
    std::shared_ptr<WaClient> handle, runtime::events::ImReplyTarget target) {
  const auto& session = target.session_id;
  const auto& chat = target.external_conversation_key;
  std::optional<FailedReply> failed_before;
  {
    std::lock_guard lock(unsent_mutex_);
    if (auto node = failed_replies_.extract(session)) failed_before = std::move(node.mapped());
  }
  WhatsAppReplyAction action;
  if (failed_before && failed_before->ended && !failed_before->unanswered_edit) {
    // The turn's marker after its reply's own: the chat has the failure once already.
    (void)co_await remove_reply_state(session);
    co_return shared::ConnectorResult<void>{};
  }
  if (failed_before && failed_before->unanswered_edit) {
    action = reply_action::EditFailMessage{*failed_before->unanswered_edit};
  } else {
    auto guard = co_await reply_states->mutex.lock();
    action = observe_fail(reply_states->value[session]);
  }
  auto failed_as = [this, &session](FailedReply reply) {
    std::lock_guard lock(unsent_mutex_);
    failed_replies_[session] = std::move(reply);
  };
  bool own_message = !std::holds_alternative<reply_action::EditFailMessage>(action);
  if (auto* edit = std::get_if<reply_action::EditFailMessage>(&action)) {
    // The failure text finishes the placeholder, on record with it before it goes: a start that finds the
    // record open makes the same edit again by the placeholder's id, which shows once however often.
    shared::DeliveryRecord record{
        shared::DeliveryKind::Finish, {}, edit->msg_id, shared::DeliveryState::Open, kFailEditText};
    auto edited = co_await edit_on_record(handle, session, chat, std::move(record), kFailEditText);
    if (!edited &&
        (whatsapp_send_outcome_unknown(edited.error()) || whatsapp_not_logged_in(edited.error()))) {
      // It may have taken, or could not go yet: left to its record, never told beside the placeholder.
      TLOG_WARN(kTarget, "[whatsapp] edit_fail_message unanswered, left to its record: {}",
                edited.error().display());
      (void)co_await remove_reply_state(session);
      failed_as(FailedReply{false, edit->msg_id});
      co_return tl::unexpected(edited.error());
    }
    if (edited) {
      if (!co_await reply_adopted(session))
        co_await react(handle, session, kReactionFailed, "[whatsapp] fail reaction failed: ");
      failed_as(FailedReply{});
    } else {
      // The service will not put it into the placeholder: the chat is told in a message of its own.
      TLOG_WARN(kTarget, "[whatsapp] edit_fail_message failed, sending the failure message: {}",
                edited.error().display());
      own_message = true;
    }
  }
  if (own_message) {
    // The failure message of its own, on record as the message's notice: a start that finds it open tells
    // the chat (the service offers no key to send it again under).
    shared::DeliveryRecord record{
        shared::DeliveryKind::Notice, {}, {}, shared::DeliveryState::Open, kFailMessageText};
    auto sent = co_await send_on_record(handle, session, chat, std::move(record));
    if (!sent) co_return tl::unexpected(sent.error());  // the entry stays, finalized
    failed_as(FailedReply{});
  }
  (void)co_await remove_reply_state(session);
  co_return shared::ConnectorResult<void>{};
}

async::Task<void> WhatsappConnector::tell_delivery(std::string session_id, shared::DeliveryRecord record) {
  if (delivery_listener_) co_await delivery_listener_(std::move(session_id), std::move(record));
}

async::Task<shared::ConnectorResult<std::string>> WhatsappConnector::send_on_record(
    std::shared_ptr<WaClient> handle, std::string session_id, std::string chat,
    shared::DeliveryRecord record) {
  co_await tell_delivery(session_id, record);
  auto id = co_await whatsapp_send_text(handle, std::move(chat), record.text);
  if (id) {
    co_await tell_delivery(std::move(session_id), shared::taken(std::move(record), *id));
  } else if (whatsapp_send_outcome_unknown(id.error())) {
    // The command went out and no answer came: it may show, nothing says so. The record stays open.
  } else if (record.kind == shared::DeliveryKind::Placeholder || whatsapp_chat_refuses(id.error()) ||
             whatsapp_refuses_channel(id.error())) {
    // A placeholder that did not go leaves nothing to address. An answer is refused only by the service's
    // final word: one that could not go yet (no connection, a rate limit waited out in vain) stays open, for
    // a start to tell the chat rather than count it refused and say nothing.
    co_await tell_delivery(std::move(session_id), shared::refused(std::move(record)));
  }
  co_return id;
}

async::Task<shared::ConnectorResult<void>> WhatsappConnector::edit_on_record(std::shared_ptr<WaClient> handle,
                                                                             std::string session_id,
                                                                             std::string chat,
                                                                             shared::DeliveryRecord record,
                                                                             std::string text) {
  co_await tell_delivery(session_id, record);
  auto edited = co_await whatsapp_edit_text(handle, std::move(chat), record.platform_id, std::move(text));
  if (edited) {
    std::string id = record.platform_id;
    co_await tell_delivery(std::move(session_id), shared::taken(std::move(record), std::move(id)));
  } else if (!whatsapp_send_outcome_unknown(edited.error()) && !whatsapp_not_logged_in(edited.error())) {
    // The service refused the edit (the message is not one it holds for this chat): the placeholder does
    // not show this text. One that did not go, or went unanswered, stays open: the placeholder still stands
    // and a start finishes it by its id.
    co_await tell_delivery(std::move(session_id), shared::refused(std::move(record)));
  }
  co_return edited;
}

}  // namespace tarvo::connector::im::whatsapp
