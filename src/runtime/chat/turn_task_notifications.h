#pragma once
// Finished background tasks and sub-agents report through the driver's task-notification queue. A turn
// takes its conversation's entries at its start and at the top of every iteration, adds each as a user
// message, stores it and announces it. An entry is durable once stored (it carries the stored message id)
// and is never delivered twice; a failing turn hands the others back to the front of the queue.
//
//   auto taken = drain_task_notifications(queue, conv, messages);
//   PersistedTaskNotifications p = co_await persist_task_notifications(host, conv, taken, messages, bus,
//   run); if (!all_task_notifications_durable(p.notifications)) requeue_task_notifications(queue,
//   p.notifications, {});
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/chat/chat_turn_host.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime::chat {

// The whole user message of a turn that only delivers notifications (and the lead's inbox).
inline constexpr std::string_view kResumeFromTaskNotification = "__resume_from_task_notification__";
inline constexpr const char* kTaskNotificationsPersistFailed =
    "failed to persist one or more task notifications";
inline constexpr const char* kMidTurnTaskNotificationsPersistFailed =
    "failed to persist one or more mid-turn task notifications";
// The cancellation reason index of a user interrupt: it consumes what the turn took.
inline constexpr std::uint8_t kUserInterruptReason = 1;

// The marker exactly, with no attachment.
bool is_resume_turn(const TurnRequest& request);

// Takes the conversation's entries (others stay queued in order) and appends a user message for each one
// not yet stored. Without a queue nothing is taken.
std::vector<agent::TaskNotification> drain_task_notifications(
    const std::shared_ptr<agent::TaskNotificationQueue>& queue, const std::string& conversation_id,
    std::vector<nlohmann::json>& messages);

struct PersistedTaskNotifications {
  std::vector<agent::TaskNotification> notifications;  // ids set on those stored
  std::vector<nlohmann::json> messages;                // ids attached to their messages
  std::optional<std::string> last_id;                  // of the last entry this call stored
};

// Stores the entries one by one in order and stops at the first failure or empty id; each stored one is
// announced as MessagePersisted (an emit failure only warns).
async::Task<PersistedTaskNotifications> persist_task_notifications(
    std::shared_ptr<ChatRuntimeHost> host, std::string conversation_id,
    std::vector<agent::TaskNotification> notifications, std::vector<nlohmann::json> messages, events::EventBus bus,
    std::string run_id);

bool all_task_notifications_durable(const std::vector<agent::TaskNotification>& notifications);

// Hands entries back: after a user interrupt they are consumed; durable ones are dropped (history owns
// them); the rest go before whatever is queued now.
void requeue_task_notifications(const std::shared_ptr<agent::TaskNotificationQueue>& queue,
                                std::vector<agent::TaskNotification> notifications,
                                std::optional<std::uint8_t> cancel_reason);

}  // namespace tarvo::runtime::chat
