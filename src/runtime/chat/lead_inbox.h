#pragma once
// What teammates sent their lead reaches the lead's next turn as one user message, the peer-messages
// block, followed by a reminder on how to treat it. The block is stored with the conversation; when that
// fails, the messages go back to the front of the inbox so that nothing a teammate said is lost.
//
//   auto drained = co_await drain_lead_inbox(services, conv);
//   if (drained) { append(drained->model_messages); auto id = co_await persist_lead_inbox(...); }
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/inbox.h"
#include "runtime/chat/chat_turn_host.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime {
namespace agent { class TeamRegistry; struct AgentNameRegistry; }
}  // namespace tarvo::runtime

namespace tarvo::runtime::chat {

extern const std::string_view kLeadInboxReminder;

// The wire name of a structured message and the body its peer-message element carries: the content of a
// text message, the compact JSON form ("type" first, then the variant's fields in order) of the others.
struct PeerMessageParts {
  std::string variant;
  std::string body;
};
PeerMessageParts structured_message_parts(const nlohmann::json& message);

// "<peer-messages>\n" + one line per rendered message + "</peer-messages>". Items that are not messages
// from a rendered sender are skipped, and so is a repeat of an earlier (sender, variant, body).
std::string render_peer_messages(const std::vector<agent::InboxItem>& items);

struct LeadInboxServices {
  std::shared_ptr<agent::TeamRegistry> teams;  // optional: without it the team name is ""
  std::shared_ptr<agent::AgentNameRegistry> names;
  std::shared_ptr<agent::InboxRegistry> inboxes;
};

struct LeadInboxDrain {
  std::vector<agent::InboxItem> items;  // in drain order
  std::string text;              // the peer-messages block
  std::shared_ptr<agent::AgentInbox> inbox;
  // The block, then the meta reminder, for the end of the model message list.
  std::vector<nlohmann::json> model_messages() const;
};

// None when a registry, the lead or its inbox is missing, or nothing was waiting.
async::Task<std::optional<LeadInboxDrain>> drain_lead_inbox(LeadInboxServices services,
                                                            std::string conversation_id);
// Puts the drained items back in front of the inbox, in their order.
async::Task<void> requeue_peer_messages(std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items);

// Stores the block as a user message and announces it. On a failure or an empty id the items are already
// back in the inbox and the error is the turn's.
async::Task<Result<std::string>> persist_lead_inbox(std::shared_ptr<ChatRuntimeHost> host, events::EventBus bus,
                                                    std::string conversation_id, std::string run_id,
                                                    LeadInboxDrain drain);

}  // namespace tarvo::runtime::chat
