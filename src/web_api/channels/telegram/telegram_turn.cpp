#include "web_api/channels/telegram/telegram_turn.h"

#include <charconv>
#include <optional>
#include <utility>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/chat_turn_request.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/telegram/platform_id.h"
#include "logging/logging.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/current_user_storage.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/channels/telegram/telegram_reply_lanes.h"
#include "web_api/channels/telegram/telegram_turn_part.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace tg = connector::im::telegram;
namespace im = connector::im;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// Base 10, an optional sign, digits only; the reason when it is not a signed 64-bit number.
tl::expected<std::int64_t, std::string> parse_chat_id(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return tl::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return tl::unexpected(std::string("invalid digit found in string"));
  return value;
}

async::Task<void> free_session(std::shared_ptr<TelegramTurnSessions> busy, std::string session_id) {
  auto guard = co_await busy->lock.lock();
  busy->sessions.erase(session_id);
}

// The queue's session back, and its item off file when no run took it.
void give_back_queue_session(const WebApiState& state, const std::string& session_id,
                             const std::optional<std::string>& item_id, bool settle) {
  auto queue = run_slots(state).pending_queue;
  if (!queue || !item_id) return;
  if (settle) queue->settle_pending_items(session_id, {*item_id});
  queue->release_pending_session(session_id);
}

async::Task<bool> send_to_chat(std::shared_ptr<tg::TelegramConnector> connector,
                               runtime::events::ImReplyTarget target, im::shared::OutboundMessage message) {
  auto sent = co_await connector->send(std::move(target), std::move(message));
  co_return told_in_chat(sent);
}

// The turn's item leaves pending.json once its outcome is in the chat, not before: a crash until then
// leaves it for the next start to answer or tell.
async::Task<void> settle_told(std::shared_ptr<WebApiState> state, std::string session_id,
                              std::optional<std::string> item_id) {
  auto queue = run_slots(*state).pending_queue;
  if (!queue || !item_id) co_return;
  std::vector<std::string> ids{*item_id};
  co_await queue->settle_pending_items_on_file(std::move(session_id), std::move(ids));
}

// A message answered busy: on file until the notice is in the chat (a stop before that runs it at the next
// start); without a queued item the notice only goes.
async::Task<void> answer_busy(std::shared_ptr<WebApiState> state,
                              std::shared_ptr<tg::TelegramConnector> connector,
                              runtime::events::ImReplyTarget target, std::optional<std::string> item_id) {
  if (item_id && run_slots(*state).pending_queue) {
    co_await answer_busy_on_file(std::move(state), std::move(connector), std::move(target),
                                 std::move(*item_id), true, std::nullopt);
    co_return;
  }
  im::shared::OutboundMessage notice = im::shared::outbound::Text{kTelegramBusyNotice};
  co_await send_to_chat(std::move(connector), std::move(target), std::move(notice));
}

}  // namespace

async::Task<void> run_telegram_turn(TelegramTurnInputs in, std::optional<std::string> pending_item_id) {
  if (!in.account && core(*in.state).user_storage) in.account = core(*in.state).user_storage->account_handle();
  auto busy = telegram_turn_sessions(*in.state);
  // Its notices quote the message they are about, whatever the chat sent since.
  runtime::events::ImReplyTarget target{in.session_id, in.chat_id};
  if (in.reply_to_message_id) target.reply_to_message_id = std::to_string(*in.reply_to_message_id);

  // 1. One turn per session; the notice goes while the set is held, so the next message waits for it. The
  // message stays on file until its notice is in the chat.
  {
    auto guard = co_await busy->lock.lock();
    const bool inserted = busy->sessions.emplace(in.session_id, in.connector.get()).second;
    if (!inserted) {
      co_await answer_busy(in.state, in.connector, target, pending_item_id);
      co_return;
    }
  }

  // Another road's turn of the conversation (a drained message, the page's run) is running: this message
  // is answered busy before anything of that turn's stream is touched.
  if (co_await im_conversation_running(in.state, in.session_id)) {
    co_await free_session(busy, in.session_id);
    co_await answer_busy(in.state, in.connector, target, pending_item_id);
    co_return;
  }

  // Whether the turn runs on the channel's connector: only then can the channel leave it.
  const bool on_channel = co_await channel_still_runs(in.state, tg::kTelegramPlatform, in.connector);

  // The queued item this turn answers, for the preview's note.
  std::optional<ImTurnItemsHold> turn_items;
  if (pending_item_id)
    turn_items.emplace(channel_slots(*in.state).im_turn_items, in.session_id,
                       std::vector<std::string>{*pending_item_id});

  // Nothing an earlier turn left unsent may lead this answer, and what an earlier turn (or the notice of a
  // lost one) finished in the chat is not taken for this turn's streamed answer.
  co_await in.connector->reset_telegram_draft(in.session_id);
  co_await in.connector->forget_telegram_finished(in.session_id);

  // 2-3. Typing, unless the chat id is no number.
  const std::string run_id = "web-telegram-" + new_uuid_v4_text();
  const auto chat = parse_chat_id(in.chat_id);
  if (!chat)
    TLOG_WARN(kTarget, "[web-api] Telegram typing skipped for session={}: invalid chat id {}: {}",
              in.session_id, in.chat_id, chat.error());
  if (chat)
    co_await tg::start_telegram_typing(in.connector->api(), in.connector->typing(), in.session_id, run_id,
                                       *chat);

  // 4-5. The workspace and the runtime; a failure here ends the turn before it starts.
  std::optional<std::string> early_error;
  std::shared_ptr<agent_runtime::AgentRuntime> agent;
  auto resolve = [state = in.state, id = in.session_id, account = in.account] {
    return resolve_conversation_workspace(*state, id, account.get());
  };
  auto workspace = co_await async::run_blocking(std::move(resolve));
  if (!workspace) {
    early_error = workspace.error().message();
  } else if (!*workspace) {
    early_error = workspace->error().message;
  } else {
    auto services = co_await agent_runtime_services(in.state, in.session_id, **workspace, false, in.account);
    if (!services)
      early_error = services.error().message;
    else
      agent = std::move(*services);
  }
  if (early_error) {
    // Its account left before the turn was under way: that is why, in that account's own conversation.
    if (in.account && in.account->left()) {
      early_error = kRunCutByAccountLeavingText;
      auto record = [account = in.account, id = in.session_id]() -> Result<bool> {
        record_cut_in_conversation(*account, id);
        return true;
      };
      (void)co_await async::run_blocking(std::move(record));
    }
    TLOG_WARN(kTarget, "[web-api] Telegram turn not started session={}: {}", in.session_id, *early_error);
    co_await tg::stop_telegram_typing(in.connector->typing(), in.session_id, run_id);
    im::shared::OutboundMessage notice = im::shared::outbound::Text{kImTurnFailedNotice};
    (void)co_await send_to_chat(in.connector, target, std::move(notice));
    co_await settle_told(in.state, in.session_id, pending_item_id);
    co_await free_session(busy, in.session_id);
    give_back_queue_session(*in.state, in.session_id, pending_item_id, false);
    co_return;
  }

  // 6. The turn, bound to this chat with streaming allowed.
  agent_runtime::ChatTurnRequest turn;
  turn.message = in.turn_text;
  turn.attachments = std::move(in.attachments);
  turn.channel_hint = runtime::pending::kImChannelHint;
  turn.output_binding =
      runtime::events::output_binding::Im{connector::im::telegram::kTelegramPlatform, target, true};
  runtime::events::turn_origin::Im origin;
  origin.platform = connector::im::telegram::kTelegramPlatform;
  origin.external_conversation_key = in.chat_id;
  origin.sender_label = in.sender_label;
  turn.origin = std::move(origin);
  // The answer quotes this message, whatever the chat sends meanwhile.
  co_await in.connector->set_turn_reply_target(in.session_id, in.reply_to_message_id);
  // The run road: the same admission, records and end as a browser's run.
  RunRequest entry = RunRequest::im(agent_runtime::chat_request_for_turn(*agent, std::move(turn)));
  entry.runtime = agent;
  entry.account = in.account;
  // The queued item's id is the run's: the road settles the item when the run has stored the message.
  if (pending_item_id) entry.chat.message_id = *pending_item_id;
  std::optional<std::string> failure;
  std::string final_text;
  auto started = co_await enter_run(in.state, std::move(entry));
  bool refused_busy = false;
  if (!started) {
    // The conversation's last run (a drained message, the page's) had not let go: the message is answered
    // as any other that comes while a turn runs.
    refused_busy = started.error().message == kConversationBusyText;
    if (!refused_busy) failure = started.error().message;
  } else {
    RunOutcome outcome = co_await await_run_end(std::move(*started));
    const agent_runtime::HeadlessTurnResult* answer = outcome.answer();
    if (outcome.failed())
      failure = outcome.failure_text() ? *outcome.failure_text()
                                       : (answer && answer->error ? *answer->error
                                          : answer                ? answer->result
                                                                  : "");
    else if (answer)
      final_text = answer->result;
  }
  // What the run streamed may still wait on its chat's lane (a rate-limit pause of that chat): the chat is
  // judged once the lane has handled the run's end, so a late preview never lands beside a full answer.
  if (started && in.reply_lanes) {
    auto routes = agent_slots(*in.state).channel_subscribers.at(tg::kTelegramPlatform);
    // A conversation the channel does not follow had nothing streamed into its chat.
    std::optional<async::Sender<HostEvent>> events;
    if (routes) events = routes->sender_for(in.session_id);
    if (events) (void)co_await in.reply_lanes->drain(in.session_id, std::move(*events));
  }

  // 7-8. The failure marker, or the answer unless it went out streamed.
  // Named messages and plain statements around each co_await: g++ 12 destroys a temporary of a
  // conditional co_await twice.
  std::optional<im::shared::OutboundMessage> reply;
  bool streamed = false;
  // The channel was switched off, started again or given its token again while the turn ran: this
  // connector answers nothing more, the one that runs (now or later) does.
  bool left = on_channel && !refused_busy &&
              !co_await channel_still_runs(in.state, tg::kTelegramPlatform, in.connector);
  if (left) {
    // Handed over below.
  } else if (refused_busy) {
    TLOG_INFO(kTarget, "[web-api] Telegram message for busy session={} answered busy", in.session_id);
    reply = im::shared::outbound::Text{kTelegramBusyNotice};
  } else if (failure) {
    TLOG_WARN(kTarget, "[web-api] Telegram turn failed session={}: {}", in.session_id, *failure);
    reply = im::shared::outbound::AiCardFail{};
  } else if (!unicode::trim(final_text).empty()) {
    streamed = co_await telegram_answer_streamed(in.state, in.connector, in.session_id);
    if (!streamed) reply = im::shared::outbound::Markdown{final_text};
  }
  bool delivered = !left;
  // A streamed answer's item leaves the file once the preview is finished, not before.
  if (streamed) delivered = co_await telegram_stream_end(in.state, in.connector, in.session_id);
  if (reply) delivered = co_await send_to_chat(in.connector, target, std::move(*reply));
  if (!delivered && !left && on_channel)
    left = !co_await channel_still_runs(in.state, tg::kTelegramPlatform, in.connector);
  // An answer this connector had finished in the chat before its channel left stands there: nothing more
  // goes for it.
  if (left && !failure && !refused_busy) {
    const bool ended = co_await in.connector->telegram_stream_ended(in.session_id);
    const bool finished = ended && co_await in.connector->telegram_reply_already_delivered(in.session_id) &&
                          !co_await in.connector->telegram_finish_refused(in.session_id);
    if (finished) {
      left = false;
      delivered = true;
    }
  }
  TLOG_INFO(kTarget, "[web-api] Telegram turn ends session={} on_channel={} left={} streamed={} delivered={}",
            in.session_id, on_channel, left, streamed, delivered);
  if (left && pending_item_id && run_slots(*in.state).pending_queue) {
    // Nothing the channel started again shows of this stream is noted on the item any more.
    if (turn_items) turn_items->release();
    // What this connector streamed stops here; the preview it left is finished by the teller.
    co_await in.connector->reset_telegram_draft(in.session_id);
    std::optional<std::string> answer;
    if (!failure && !refused_busy) answer = final_text;
    std::vector<std::string> ids{*pending_item_id};
    co_await hand_over_left_turn(in.state, in.session_id, std::move(ids), std::move(answer));
  } else if (delivered) {
    co_await settle_told(in.state, in.session_id, pending_item_id);
  } else if (auto queue = run_slots(*in.state).pending_queue; queue && pending_item_id) {
    // Refused for now while the channel runs (Telegram down, rate limited): told from the item's records
    // as soon as Telegram takes sends again, the preview finished by the id Telegram returned.
    if (turn_items) turn_items->release();
    co_await in.connector->reset_telegram_draft(in.session_id);
    std::optional<std::string> answer;
    if (!failure && !refused_busy) answer = final_text;
    std::vector<std::string> ids{*pending_item_id};
    co_await hand_over_held_back_turn(in.state, in.session_id, std::move(ids), std::move(answer));
  }
  co_await in.connector->set_turn_reply_target(in.session_id, std::nullopt);

  // 9-10.
  co_await tg::stop_telegram_typing(in.connector->typing(), in.session_id, run_id);
  co_await free_session(busy, in.session_id);
  give_back_queue_session(*in.state, in.session_id, pending_item_id, false);
}

tg::TelegramAttachmentPolicy telegram_attachment_policy(std::weak_ptr<WebApiState> weak) {
  return [weak](const std::string& session_id) -> tg::TelegramAttachmentCheck {
    auto state = weak.lock();
    if (!state) return [](const std::filesystem::path&) { return false; };
    auto workspace = resolve_conversation_workspace(*state, session_id);
    if (!workspace) return [](const std::filesystem::path&) { return false; };
    runtime::tools::PathPermissionContext context;
    context.workspace_root = runtime::tools::PathRoot{*workspace, false};
    context.mode = runtime::run::PermissionMode::Default;  // the mode a Telegram turn runs in
    return [context](const std::filesystem::path& path) {
      return runtime::tools::check_path_access(path, runtime::permissions::PathAccessOp::Read, context)
                 .kind == runtime::tools::PathAccessDecision::Kind::Allow;
    };
  };
}

}  // namespace tarvo::web_api
