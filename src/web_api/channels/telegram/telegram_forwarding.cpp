// The host events of Telegram conversations into their chats: streamed text into the connector's draft,
// the end or failure of the reply, permission questions as approval cards, questions as plain text; the
// chat's typing stops after each event that ends or pauses the run.
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "connector/im/shared/interaction_prompt.h"
#include "logging/logging.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/channels/telegram/telegram_reply_lanes.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace tg = connector::im::telegram;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr const char* kDefaultTool = "工具调用";
constexpr const char* kDefaultMessage = "此操作需要你的确认后才能继续。";
// The marker a drain sends behind its chat's run events; never leaves the channel.
constexpr const char* kDrainEvent = "telegram:lane-drain";

// A missing member, one that is not a string and a blank one all give none, so callers can put a
// default in place with value_or. "  ls " gives "ls".
std::optional<std::string> trimmed_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string value(unicode::trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

// Keep in step with the branches of forward_one: of the events handled there, only streaming:delta
// is not listed, since more text may follow it.
bool is_terminal(const std::string& name) {
  return name == "streaming:done" || name == "streaming:error" || name == "permission:ask" ||
         name == "interaction:required";
}

// Sends the card to the chat and user of the conversation's route and records with it which run
// and tool call the answer belongs to. A missing route and a failed send both come back as a
// transient error.
async::Task<im::shared::ConnectorResult<void>> send_approval_ask(
    std::shared_ptr<tg::TelegramConnector> connector, std::string conversation_id, std::string run_id,
    std::string tool_call_id, std::string text) {
  auto route = co_await connector->chat_route(conversation_id);
  if (!route) co_return tl::unexpected(im::shared::ConnectorError::transient(tg::kTelegramChatIdMissing));
  tg::PendingApproval entry;
  entry.session_id = conversation_id;
  entry.run_id = run_id;
  // The tool call id serves as both ids of the entry.
  entry.ask_id = tool_call_id;
  entry.interaction_id = tool_call_id;
  auto sent = co_await tg::send_approval_card(connector->approvals(), route->chat_id, route->user_id,
                                              std::move(text), std::move(entry));
  if (!sent)
    co_return tl::unexpected(
        im::shared::ConnectorError::transient(tg::telegram_api_error_text(sent.error())));
  co_return im::shared::ConnectorResult<void>{};
}

}  // namespace

// Builds the card's text, and also acts as the check of the event: runId and toolCallId do not
// appear in the text, yet without both there is none. forward_one relies on this when it reads the
// two ids afterwards.
std::optional<std::string> telegram_permission_text(const nlohmann::json& payload) {
  if (!trimmed_member(payload, "runId") || !trimmed_member(payload, "toolCallId")) return std::nullopt;
  const std::string tool = trimmed_member(payload, "toolName").value_or(kDefaultTool);
  const std::string message = trimmed_member(payload, "message").value_or(kDefaultMessage);
  std::string suggestions;
  if (auto it = payload.find("suggestions"); it != payload.end() && it->is_array()) {
    for (const auto& s : *it) {
      // Entries that are not strings or are blank are skipped: [" a ", 3, "", "b"] gives "- a" and
      // "- b" on two lines.
      if (!s.is_string()) continue;
      std::string_view trimmed = unicode::trim(s.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      suggestions += suggestions.empty() ? "- " : "\n- ";
      suggestions.append(trimmed);
    }
  }
  std::string text = "需要你确认后才能继续。\n\n**" + tool + "**\n" + message;
  if (!suggestions.empty()) text += "\n\n建议：\n" + suggestions;
  return text;
}

namespace {

// One run event into its chat.
async::Task<void> forward_one(std::shared_ptr<tg::TelegramConnector> connector, HostEvent ev) {
  {
    const HostEvent* event = &ev;
    if (!event->payload.is_object()) co_return;
    auto id = event->payload.find("conversationId");
    if (id == event->payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      co_return;
    const std::string conversation_id = id->get<std::string>();
    const bool terminal = is_terminal(event->name);
    const auto route = co_await connector->chat_route(conversation_id);
    // A conversation this connector has no route for has no chat to write to, so its event is
    // passed over.
    if (!route) co_return;

    const tarvo::runtime::events::ImReplyTarget target{conversation_id, ""};
    // The message is settled first and sent by one plain statement (g++ 12 mishandles temporaries of a
    // co_await inside a branch).
    std::optional<im::shared::OutboundMessage> message;
    std::optional<std::string> approval_text;
    if (event->name == "streaming:delta") {
      auto delta = event->payload.find("delta");
      if (delta == event->payload.end() || !delta->is_string() ||
          delta->get_ref<const std::string&>().empty())
        co_return;
      // The flag marks the end of the reply: pieces of text carry false, and streaming:done sends
      // an empty chunk with true.
      message = im::shared::outbound::AiCardChunk{delta->get<std::string>(), false};
    } else if (event->name == "streaming:done") {
      message = im::shared::outbound::AiCardChunk{"", true};
    } else if (event->name == "streaming:error") {
      message = im::shared::outbound::AiCardFail{};
    } else if (event->name == "permission:ask") {
      approval_text = telegram_permission_text(event->payload);
      if (!approval_text) {
        TLOG_WARN(kTarget, "[web-api] Telegram permission event missing required fields session={}",
                  conversation_id);
        co_return;
      }
    } else if (event->name == "interaction:required") {
      auto text = im::shared::render_interaction_prompt_text(event->name, event->payload);
      if (!text) {
        TLOG_WARN(kTarget, "[web-api] Telegram interaction event missing required fields session={}",
                  conversation_id);
        co_return;
      }
      message = im::shared::outbound::Text{std::move(*text)};
    } else {
      co_return;
    }
    im::shared::ConnectorResult<void> sent;
    // Exactly one of message and approval_text is set by now; the branches that set neither have
    // returned.
    if (message) {
      sent = co_await connector->send(target, std::move(*message));
    } else {
      // Read without a test because telegram_permission_text gave a text, which it does only when
      // both members are present.
      const std::string run_id = *trimmed_member(event->payload, "runId");
      const std::string tool_call_id = *trimmed_member(event->payload, "toolCallId");
      sent = co_await send_approval_ask(connector, conversation_id, run_id, tool_call_id,
                                        std::move(*approval_text));
    }
    // A failed send is logged and not tried again; the typing below stops all the same, and the
    // lane goes on to its next item.
    if (!sent) TLOG_WARN(kTarget, "[web-api] Telegram reply forwarding failed: {}", sent.error().display());
    if (terminal) co_await tg::stop_session_telegram_typing(connector->typing(), conversation_id);
  }
}

// The key that assigns an event to its lane. An event without a non-empty string id belongs to no
// chat, and dispatch drops it.
std::optional<std::string> conversation_of(const HostEvent& event) {
  if (!event.payload.is_object()) return std::nullopt;
  auto id = event.payload.find("conversationId");
  if (id == event.payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::nullopt;
  return id->get<std::string>();
}

// Whether the event streams a Telegram turn that runs on another connector than this channel's: its text
// went (or goes) into that connector's preview, and the turn tells the chat itself once it sees its channel
// left; a second preview here would show only the stream's tail.
async::Task<bool> runs_on_another_connector(std::shared_ptr<TelegramTurnSessions> turns,
                                            const tg::TelegramConnector* connector,
                                            std::string conversation) {
  // The lock covers just the lookup. The stored pointer is compared and not followed; a
  // conversation without an entry counts as not foreign, so its events are shown.
  auto guard = co_await turns->lock.lock();
  auto owner = turns->sessions.find(conversation);
  co_return owner != turns->sessions.end() && owner->second != connector;
}

// Handles one conversation's items one after another, which keeps the chat's events in order while
// a slow send holds up no other chat. The loop ends when receive gives nothing more.
async::Task<void> run_lane(async::Receiver<TelegramReplyLanes::Item> items,
                           std::shared_ptr<tg::TelegramConnector> connector,
                           std::shared_ptr<TelegramTurnSessions> turns) {
  while (auto item = co_await items.receive()) {
    bool foreign = false;
    std::optional<std::string> streamed;
    // Only the stream is checked for its connector. Permission cards and questions are forwarded
    // whichever connector the turn runs on.
    if (turns && item->event && item->event->name.rfind("streaming:", 0) == 0)
      streamed = conversation_of(*item->event);
    if (streamed) foreign = co_await runs_on_another_connector(turns, connector.get(), *streamed);
    if (foreign)
      TLOG_INFO(kTarget,
                "[web-api] Telegram stream of a turn on an earlier connection not shown event={} session={}",
                item->event->name, *streamed);
    if (item->event && !foreign) co_await forward_one(connector, std::move(*item->event));
    // Answered after the items queued before it were handled, which is what drain waits for. A
    // foreign or failed event counts as handled too.
    if (item->drained) (void)item->drained->send(true);
  }
}

}  // namespace

TelegramReplyLanes::TelegramReplyLanes(std::shared_ptr<tg::TelegramConnector> connector,
                                       std::shared_ptr<TelegramTurnSessions> turns)
    : connector_(std::move(connector)), turns_(std::move(turns)) {}

// Stops lanes that are still there when the last owner lets go; after an earlier close() it finds
// nothing left.
TelegramReplyLanes::~TelegramReplyLanes() { close(); }

// Takes the events of all chats from one channel and spreads them over the lanes. The shared
// pointer keeps the object alive while this coroutine runs. If the channel ends, queued replies
// are still waited for; if the task is aborted, the guard below aborts the lanes.
async::Task<void> TelegramReplyLanes::run(std::shared_ptr<TelegramReplyLanes> lanes,
                                          async::Receiver<HostEvent> events) {
  auto executor = co_await boost::asio::this_coro::executor;
  // However the loop ends (the channel's stop aborts it), its lanes end with it.
  struct Closer {
    // A plain pointer is enough: the guard is a local and is destroyed before the parameter that
    // owns the object.
    TelegramReplyLanes* lanes;
    ~Closer() { lanes->close(); }
  } closer{lanes.get()};
  while (auto event = co_await events.receive()) lanes->dispatch(std::move(*event), executor);
  // let_lanes_finish has dropped the lanes' senders by now, without which these joins would wait
  // on loops that keep receiving.
  for (auto& task : lanes->let_lanes_finish()) (void)co_await task.join();
}

// The gentle counterpart of close(): nothing is aborted. The tasks are moved out for the caller to
// join, and the local map, destroyed on return, takes the senders with it, so each lane runs out
// by itself. No new lane can start once closed_ is set.
std::vector<async::TaskHandle> TelegramReplyLanes::let_lanes_finish() {
  std::map<std::string, Lane> lanes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lanes.swap(lanes_);
  }
  std::vector<async::TaskHandle> tasks;
  for (auto& [id, lane] : lanes) tasks.push_back(std::move(lane.task));
  return tasks;
}

// Routes one event to its conversation's lane and starts the lane on the first. It does not wait
// for the sending, so the loop in run is free for the next chat's event.
void TelegramReplyLanes::dispatch(HostEvent event, const async::Executor& executor) {
  auto conversation = conversation_of(event);
  if (!conversation) return;
  Item item;
  if (event.name == kDrainEvent) {
    auto id = event.payload.find("drain");
    if (id == event.payload.end() || !id->is_number_unsigned()) return;
    // Held for this branch only, since the same mutex is taken again below. The sender moves from
    // the map into the item, so each drain is answered at most once.
    std::lock_guard lock(mutex_);
    auto it = drains_.find(id->get<std::uint64_t>());
    if (it == drains_.end()) return;
    item.drained.emplace(std::move(it->second));
    drains_.erase(it);
  } else {
    item.event = std::move(event);
  }
  std::lock_guard lock(mutex_);
  // After closing, the item is dropped together with the drain's sender it may carry; a new lane
  // here would have nobody to end it.
  if (closed_) return;
  auto lane = lanes_.find(*conversation);
  // A lane once made stays in the map for later events of the conversation, until close() or
  // let_lanes_finish() takes it out.
  if (lane == lanes_.end()) {
    auto [tx, rx] = async::make_unbounded_channel<Item>();
    async::TaskHandle task = async::spawn(executor, run_lane(std::move(rx), connector_, turns_));
    lane = lanes_.emplace(*conversation, Lane{std::move(tx), std::move(task)}).first;
  }
  (void)lane->second.items.try_send(std::move(item));
}

// Waits until the chat's earlier events have been handled. A marker with a number goes into the
// event channel, dispatch swaps the number for the stored sender, and the lane answers when it
// reaches it: after two deltas and a done, the marker is fourth. False means closed, not sent or
// timed out.
async::Task<bool> TelegramReplyLanes::drain(std::string conversation_id, async::Sender<HostEvent> events) {
  auto [tx, rx] = async::make_oneshot<bool>();
  {
    // One lock spans the test of closed_ and the registration, so close() cannot empty drains_ in
    // between. The sender is registered before the marker goes out, so dispatch finds its number.
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    const std::uint64_t id = next_drain_++;
    drains_.emplace(id, std::move(tx));
    // Behind every event the chat's run sent before now, on the same channel.
    if (!events.try_send(HostEvent{kDrainEvent, {{"conversationId", conversation_id}, {"drain", id}}})) {
      // No marker is on its way, so nothing would ever collect this entry.
      drains_.erase(id);
      co_return false;
    }
  }
  // The lock is released before this wait: dispatch needs it to pass the marker on, and holding it
  // would stall the very answer awaited here.
  auto drained = co_await async::with_timeout(rx.receive(), kImStreamEndWait);
  if (!drained) {
    TLOG_WARN(kTarget, "[web-api] Telegram replies of session={} not drained: {}", conversation_id,
              drained.error().message());
    co_return false;
  }
  co_return *drained;
}

// May run more than once, from the guard in run and from the destructor; a later call finds both
// maps empty. Waiting drains are not answered, their senders are just dropped.
void TelegramReplyLanes::close() {
  std::map<std::string, Lane> lanes;
  std::map<std::uint64_t, async::OneshotSender<bool>> drains;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lanes.swap(lanes_);
    drains.swap(drains_);
  }
  // Aborted after the lock is released, on lanes that dispatch can no longer reach.
  for (auto& [id, lane] : lanes) lane.task.abort();
}

}  // namespace tarvo::web_api
