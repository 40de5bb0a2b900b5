/*
 * Carries items from senders to one agent and lets a receiver hand items back. New items travel
 * through the bounded channel; returned ones go into the pending queue, which receive and drain
 * read first. Waiting for an item and taking it are separate steps, so a receiver that wakes up
 * loops and looks at both places again. The registry below only maps ids to shared inboxes and
 * never touches their items.
 */
#include "runtime/agent/inbox.h"

#include <utility>

#include "common/async/channel.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "runtime/agent/team_scoped_map.h"

namespace tarvo::runtime::agent {

std::string InboxSender::label() const {
  switch (kind) {
    case Kind::Lead:
      return kLeadAgentName;
    case Kind::Teammate:
      return name;
    case Kind::System:
      break;
  }
  // Reached by System through the break, and by a kind outside the enum.
  return "system";
}

struct AgentInbox::Ends {
  async::Sender<InboxItem> tx;
  async::Receiver<InboxItem> rx;
};

AgentInbox::AgentInbox() {
  auto [tx, rx] = async::make_channel<InboxItem>(kInboxCapacity);
  ends_ = std::make_unique<Ends>(Ends{std::move(tx), std::move(rx)});
}

// Defined here because unique_ptr can destroy Ends only where the type is complete.
AgentInbox::~AgentInbox() = default;

async::Task<tl::expected<void, InboxItem>> AgentInbox::push(InboxItem item) {
  // An inbox already closed hands the item back at once, without a copy or a wait.
  if (ends_->tx.is_closed()) co_return tl::unexpected(std::move(item));
  // The channel consumes what it is given even when it refuses it; a copy keeps the item to hand back.
  auto sent = co_await ends_->tx.send(item);
  // Covers a close that comes after the check above, for instance while the send waits for room.
  if (!sent) co_return tl::unexpected(std::move(item));
  co_return tl::expected<void, InboxItem>{};
}

async::Task<std::optional<InboxItem>> AgentInbox::receive() {
  for (;;) {
    // A put-back after this check leaves a permit in the notifier, so the wait below ends at once: the
    // notifier is in effect registered before the put-back queue is read.
    {
      auto guard = co_await pending_mutex_.lock();
      if (!pending_.empty()) {
        InboxItem item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
      }
    }
    // Held across the wait, so one receiver at a time watches the channel. The pending lock is
    // already released here, which lets requeue run and wake this receiver.
    auto guard = co_await rx_mutex_.lock();
    // Both branches take nothing, so whichever loses (or an abandoned receive) drops no item.
    auto which = co_await async::select_random(wake_.notified(), ends_->rx.ready());
    // The notifier carries no item; going round again reads the pending queue.
    if (which.index() == 0) continue;
    auto value = ends_->rx.try_receive();
    if (value) co_return std::move(*value);
    // Any other error means the channel is empty, for example because drain took the item after
    // ready() reported it; the loop then waits again.
    if (value.error() == async::TryError::Closed) co_return std::nullopt;
  }
}

async::Task<std::vector<InboxItem>> AgentInbox::drain() {
  std::vector<InboxItem> out;
  {
    auto guard = co_await pending_mutex_.lock();
    for (auto& item : pending_) out.push_back(std::move(item));
    pending_.clear();
  }
  // Runs without rx_mutex_, since a waiting receiver holds that lock and drain would be stuck
  // behind it. The loop ends on an empty channel as well as on a closed one.
  for (;;) {
    auto value = ends_->rx.try_receive();
    if (!value) break;
    out.push_back(std::move(*value));
  }
  co_return out;
}

async::Task<void> AgentInbox::requeue(std::vector<InboxItem> items) {
  {
    auto guard = co_await pending_mutex_.lock();
    // Walking backwards keeps the order: with C pending, returning A and B pushes B, then A, and
    // leaves A, B, C.
    for (auto it = items.rbegin(); it != items.rend(); ++it) pending_.push_front(std::move(*it));
  }
  wake_.notify_one();
}

void AgentInbox::close() { ends_->rx.close(); }

std::shared_ptr<AgentInbox> new_agent_inbox() { return std::make_shared<AgentInbox>(); }

// These wrappers take the shared_ptr by value, so the coroutine itself keeps the inbox alive while
// it is suspended, even if the registry drops its entry meanwhile.
async::Task<tl::expected<void, InboxItem>> push_inbox_message(std::shared_ptr<AgentInbox> inbox,
                                                              InboxItem item) {
  co_return co_await inbox->push(std::move(item));
}
async::Task<std::optional<InboxItem>> receive_inbox_message(std::shared_ptr<AgentInbox> inbox) {
  co_return co_await inbox->receive();
}
async::Task<std::vector<InboxItem>> drain_agent_inbox(std::shared_ptr<AgentInbox> inbox) {
  co_return co_await inbox->drain();
}
async::Task<void> requeue_inbox_messages(std::shared_ptr<AgentInbox> inbox, std::vector<InboxItem> items) {
  co_await inbox->requeue(std::move(items));
}

async::Task<void> InboxRegistry::register_agent_inbox(std::string session_id, std::string team_name,
                                                      std::string agent_id,
                                                      std::shared_ptr<AgentInbox> inbox) {
  auto guard = co_await mutex_.lock();
  inboxes_[std::move(session_id)][std::move(team_name)].insert_or_assign(std::move(agent_id),
                                                                         std::move(inbox));
}

async::Task<std::optional<std::shared_ptr<AgentInbox>>> InboxRegistry::get_agent_inbox(std::string session_id,
                                                                                       std::string team_name,
                                                                                       std::string agent_id) {
  auto guard = co_await mutex_.lock();
  // Copies the shared_ptr under the lock, so the inbox outlives a removal that follows.
  if (auto* inbox = find_team_member_entry(inboxes_, session_id, team_name, agent_id)) co_return *inbox;
  co_return std::nullopt;
}

async::Task<void> InboxRegistry::unregister_agent_inbox(std::string session_id, std::string team_name,
                                                        std::string agent_id) {
  auto guard = co_await mutex_.lock();
  if (auto* team = find_team_entry(inboxes_, session_id, team_name)) team->erase(agent_id);
}

async::Task<void> InboxRegistry::remove_team_inboxes(std::string session_id, std::string team_name) {
  auto guard = co_await mutex_.lock();
  auto s = inboxes_.find(session_id);
  // Uses find rather than operator[], so an unknown session is not created just to erase from it.
  if (s != inboxes_.end()) s->second.erase(team_name);
}

async::Task<void> InboxRegistry::clear_session(std::string session_id) {
  auto guard = co_await mutex_.lock();
  inboxes_.erase(session_id);
}

}  // namespace tarvo::runtime::agent
