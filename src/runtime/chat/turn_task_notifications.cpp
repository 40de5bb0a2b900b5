/*
 * Carries the notifications of finished background work from a shared queue into one turn's
 * message list and into stored history. The functions share one piece of state, the optional
 * persisted_message_id of each entry: draining appends a message for an entry without one,
 * persisting fills it in, and requeueing drops the entries that have it. Persisting finds the
 * drained messages by their place at the end of the list, so nothing may be appended between the
 * two calls if that match is to hold.
 */
#include "runtime/chat/turn_task_notifications.h"

#include <utility>

#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/chat/chat_turn_context.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
using nlohmann::json;

// The message at `position` is the one injected for `content` and still has no id.
bool is_injected_notification(const std::vector<json>& messages, std::size_t position,
                              const std::string& content) {
  // The bounds check comes first because the caller derives the position by arithmetic and
  // indexing a vector past its end is undefined.
  if (position >= messages.size()) return false;
  const json& m = messages[position];
  // A missing role reads as JSON null, which differs from "user", so no exception is thrown. A
  // message that has an id already stands for a stored record and must not be given another.
  if (!m.is_object() || m.value("role", json()) != "user" || m.contains("id")) return false;
  const auto it = m.find("content");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == content;
}

}  // namespace

bool is_resume_turn(const TurnRequest& request) {
  return request.message == kResumeFromTaskNotification && request.attachments.empty();
}

std::vector<agent::TaskNotification> drain_task_notifications(
    const std::shared_ptr<agent::TaskNotificationQueue>& queue, const std::string& conversation_id,
    std::vector<json>& messages) {
  if (!queue) return {};
  std::vector<agent::TaskNotification> taken = queue->take_session(conversation_id);
  std::size_t injected = 0;
  for (const auto& n : taken) {
    // An entry that carries an id gets no new message here, and persist_task_notifications skips
    // it by the same test, which keeps its position count in step with this loop.
    if (n.persisted_message_id) continue;
    messages.push_back(json{{"content", n.text}, {"role", "user"}});
    ++injected;
  }
  if (!taken.empty())
    TLOG_INFO(kLogTarget,
              "[chat_turn_driver] drained {} pending task notification(s): injected={} reused_persisted={}",
              taken.size(), injected, taken.size() - injected);
  return taken;
}

// The parameters are taken by value because the coroutine frame then owns them across every
// co_await; a reference could dangle while the task is suspended.
async::Task<PersistedTaskNotifications> persist_task_notifications(
    std::shared_ptr<ChatRuntimeHost> host, std::string conversation_id,
    std::vector<agent::TaskNotification> notifications, std::vector<json> messages, events::EventBus bus,
    std::string run_id) {
  PersistedTaskNotifications out;
  std::size_t injected = 0;
  for (const auto& n : notifications) injected += n.persisted_message_id ? 0 : 1;
  // The k-th stored entry was injected at start + k, when the list is long enough to hold them all.
  const bool positions_usable = messages.size() >= injected;
  // With 10 messages and 2 entries lacking an id, start is 8, and those entries are expected at 8
  // and 9.
  const std::size_t start = positions_usable ? messages.size() - injected : 0;
  std::size_t k = 0;
  for (auto& n : notifications) {
    if (n.persisted_message_id) {
      TLOG_INFO(kLogTarget, "[task-notification][persist-reuse] conv={} message_id={} chars={}",
                conversation_id, *n.persisted_message_id, n.text.size());
      // k stays unchanged here, since a reused entry has no injected message at the tail.
      continue;
    }
    auto id = co_await host->persist_user_message(conversation_id, n.text, {}, std::nullopt, std::nullopt,
                                                  std::nullopt);
    if (!id) {
      TLOG_WARN(kLogTarget, "[task-notification][persist-error] conv={} chars={} error={}", conversation_id,
                n.text.size(), id.error().display());
      // Stopping keeps the stored entries a prefix in order. This entry and the later ones without
      // an id stay that way, so all_task_notifications_durable reports false and they can be
      // requeued.
      break;
    }
    if (id->empty()) {
      TLOG_WARN(kLogTarget, "[task-notification][persist-error] conv={} chars={} error=empty_message_id",
                conversation_id, n.text.size());
      break;
    }
    // k advances once per stored entry, and as a failure ends the loop it cannot skip an injected
    // message.
    const std::size_t position = start + k++;
    if (positions_usable && is_injected_notification(messages, position, n.text)) {
      messages[position]["id"] = *id;
      messages[position]["conversationId"] = conversation_id;
    } else {
      TLOG_WARN(
          kLogTarget,
          "[task-notification][attach-fallback] conv={} message_id={} reason=injected_position_mismatch",
          conversation_id, *id);
      // The position did not hold the expected message, so the id is attached by the
      // notification's text instead.
      attach_user_message_id(messages, n.text, *id, conversation_id);
    }
    // The id is set before the event goes out, so a failed emit still leaves the entry durable and
    // it is not requeued.
    n.persisted_message_id = *id;
    out.last_id = *id;
    TLOG_INFO(kLogTarget, "[task-notification][persist-ok] conv={} message_id={} chars={}", conversation_id,
              *id, n.text.size());

    events::event::MessagePersisted persisted;
    persisted.message_id = *id;
    persisted.role = "user";
    persisted.content = json{{"text", n.text}};
    events::RuntimeEvent converted(std::move(persisted));
    events::RuntimeEventEnvelope envelope =
        events::build_runtime_event_envelope(conversation_id, run_id, std::move(converted));
    if (auto st = co_await events::emit_runtime_event(bus, std::move(envelope)); !st)
      TLOG_WARN(kLogTarget, "[task-notification][event-error] conv={} error={}", conversation_id,
                st.error().message());
  }
  // The lists are moved out after the loop, because the loop works through references into them.
  out.notifications = std::move(notifications);
  out.messages = std::move(messages);
  co_return out;
}

bool all_task_notifications_durable(const std::vector<agent::TaskNotification>& notifications) {
  // An empty list counts as durable, so a turn that took nothing has no failure to report.
  for (const auto& n : notifications)
    if (!n.persisted_message_id) return false;
  return true;
}

void requeue_task_notifications(const std::shared_ptr<agent::TaskNotificationQueue>& queue,
                                std::vector<agent::TaskNotification> notifications,
                                std::optional<std::uint8_t> cancel_reason) {
  if (notifications.empty()) return;
  // An empty optional compares unequal to the constant, so a missing reason goes on to the requeue
  // path.
  if (cancel_reason == kUserInterruptReason) {
    TLOG_INFO(kLogTarget, "[chat_turn_driver] consumed {} task notification(s) after user interrupt",
              notifications.size());
    return;
  }
  if (!queue) return;
  std::vector<agent::TaskNotification> kept;
  std::size_t durable = 0;
  for (auto& n : notifications) {
    if (n.persisted_message_id) {
      ++durable;
    } else {
      // Entries are moved in their original order, which requeue_front receives as one batch.
      kept.push_back(std::move(n));
    }
  }
  if (durable > 0)
    TLOG_INFO(
        kLogTarget,
        "[chat_turn_driver] not re-enqueueing {} durable task notification(s); history owns retry delivery",
        durable);
  if (kept.empty()) return;
  TLOG_WARN(kLogTarget,
            "[chat_turn_driver] re-enqueueing {} task notification(s) after step failure or cancellation",
            kept.size());
  queue->requeue_front(std::move(kept));
}

}  // namespace tarvo::runtime::chat
