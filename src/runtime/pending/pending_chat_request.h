#pragma once
// The chat request a queued message becomes: what the dispatcher needs to start the turn that answers it.
// A direct start gets one message; a drain gets a batch of compatible messages, answered as one turn with
// the last message's text and every message of the batch attached as its queued batch.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/pending/chat_attachment_ref.h"
#include "runtime/events/pending_item.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::pending {

// Noted (true) in an item's message metadata just before its outcome goes to its sender as a message of its
// own: a start that finds it does not run the item or tell its sender again.
inline constexpr const char* kPendingOutcomeSentKey = "outcomeSent";

struct PendingChatRequest {
  std::string conversation_id;
  std::string message_id;
  std::string text;
  std::vector<chat::ChatAttachmentRef> attachments;
  // Told to the model when the user reads the answer in an IM chat instead of the app.
  std::optional<std::string> channel_hint;
  events::TurnOrigin origin = events::turn_origin::App{};
  events::OutputBinding output_binding = events::output_binding::AppOnly{};
  std::optional<std::string> agent_name;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> message_metadata;
  std::optional<events::ReasoningMode> reasoning_mode;
  run::PermissionMode permission_mode = run::PermissionMode::Default;
  // The team the turn's lead works in (a lead resumed from its inbox); none: the session's active team.
  std::optional<std::string> team_name;
  // The drained items this request answers, oldest first; none for a message started directly.
  std::optional<std::vector<events::PendingItem>> queued_batch;
  // The digital employee the turn runs as: its turn gets the agenda tools bound to it. None: a turn
  // without them (and without their names in the model's tool list).
  std::optional<std::string> employee_id;
  // A drained batch holding an item put back from pending.json at start (the turn that queued it was lost
  // with the previous run of the program).
  bool restored_turn = false;

  bool operator==(const PendingChatRequest&) const = default;
};

// The mobile-channel hint: IM users cannot see browser windows opened on this machine.
extern const char* const kImChannelHint;

// A request for `text` with a fresh message id and every other field at its default.
PendingChatRequest new_pending_chat_request(std::string conversation_id, std::string text,
                                            std::vector<chat::ChatAttachmentRef> attachments);

// The request that starts `item` on its own: its text unchanged, no queued batch.
PendingChatRequest chat_request_for_item(const std::string& session_id, const events::PendingItem& item);

// The request for a drained batch (not empty): built from its last item, whose sender's nickname, when
// there is one, prefixes the text as "[nick]: ".
PendingChatRequest chat_request_for_batch(const std::string& session_id, std::vector<events::PendingItem> batch);

// What the stored message keeps of a queued message's metadata. A message from a chat keeps its source
// (the platform and the platform's id of the message) and the kind of chat it came from; where its
// answers go (reply targets, session webhooks, cards and previews noted on the item) stays with the queue
// item, so that neither the conversation's messages nor their copies elsewhere carry it. Any other
// message's metadata is kept as it came. None when nothing is kept.
std::optional<nlohmann::json> stored_message_metadata(const std::optional<nlohmann::json>& metadata,
                                                      const events::TurnOrigin& origin);

// Whether `next` may be answered in one turn with `last`: equal reasoning modes and the same answer route
// (both app-only, or the same IM chat with the same streaming choice).
bool pending_items_compatible(const events::PendingItem& last, const events::PendingItem& next);

// Consecutive runs of compatible items, queue order kept.
std::vector<std::vector<events::PendingItem>> group_pending_batches(std::vector<events::PendingItem> items);

}  // namespace tarvo::runtime::pending
