#pragma once
// An agent's inbox: a bounded channel of exactly 64 items, a put-back queue read before the channel, and a
// notifier that tells a waiting receiver to look at the put-back queue again. InboxRegistry finds an
// agent's inbox by session, team and agent id.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/async_mutex.h"
#include "common/async/notify.h"
#include "common/async/task_fwd.h"

namespace tarvo::runtime::agent {

inline constexpr std::size_t kInboxCapacity = 64;
inline constexpr const char* kLeadAgentName = "team-lead";

struct InboxSender {
  enum class Kind { Lead, Teammate, System };
  Kind kind = Kind::System;
  std::string name;  // the teammate's name

  static InboxSender lead() { return {Kind::Lead, {}}; }
  static InboxSender teammate(std::string name) { return {Kind::Teammate, std::move(name)}; }
  static InboxSender system() { return {Kind::System, {}}; }
  // "team-lead", the teammate's name or "system".
  std::string label() const;
  bool operator==(const InboxSender&) const = default;
};

struct InboxMessage {
  InboxSender from;
  nlohmann::json message;  // the structured message in its JSON form ({"type": ..., ...})
  bool operator==(const InboxMessage&) const = default;
};
struct InboxShutdown {
  std::string reason;
  bool operator==(const InboxShutdown&) const = default;
};
struct InboxTaskNotification {
  std::string xml;
  bool operator==(const InboxTaskNotification&) const = default;
};
using InboxItem = std::variant<InboxMessage, InboxShutdown, InboxTaskNotification>;

class AgentInbox {
 public:
  AgentInbox();
  ~AgentInbox();
  AgentInbox(const AgentInbox&) = delete;
  AgentInbox& operator=(const AgentInbox&) = delete;

  // Suspends while 64 items wait unread. Fails only when the inbox is closed, giving the item back.
  async::Task<tl::expected<void, InboxItem>> push(InboxItem item);
  // The next item: put-back items first, then the channel; none once closed and drained. Abandoning it
  // loses nothing.
  async::Task<std::optional<InboxItem>> receive();
  // Every put-back item, then every item waiting in the channel, without waiting.
  async::Task<std::vector<InboxItem>> drain();
  // Puts `items` in front of everything, in their order, and wakes a waiting receiver.
  async::Task<void> requeue(std::vector<InboxItem> items);
  // The owner is gone: later pushes fail; what is queued can still be drained.
  void close();

 private:
  // The channel's two ends (kept out of this header, which many files include).
  struct Ends;
  std::unique_ptr<Ends> ends_;
  async::AsyncMutex rx_mutex_;
  async::AsyncMutex pending_mutex_;
  std::deque<InboxItem> pending_;
  async::Notify wake_;
};

std::shared_ptr<AgentInbox> new_agent_inbox();

async::Task<tl::expected<void, InboxItem>> push_inbox_message(std::shared_ptr<AgentInbox> inbox,
                                                              InboxItem item);
async::Task<std::optional<InboxItem>> receive_inbox_message(std::shared_ptr<AgentInbox> inbox);
async::Task<std::vector<InboxItem>> drain_agent_inbox(std::shared_ptr<AgentInbox> inbox);
async::Task<void> requeue_inbox_messages(std::shared_ptr<AgentInbox> inbox, std::vector<InboxItem> items);

// Session -> team -> agent id -> inbox, under one FIFO asynchronous lock. Senders take a handle out and
// push after the lock is released; removing an entry only drops the registry's reference.
struct InboxRegistry {
  // Replaces an inbox already stored under the id.
  async::Task<void> register_agent_inbox(std::string session_id, std::string team_name, std::string agent_id,
                                         std::shared_ptr<AgentInbox> inbox);
  async::Task<std::optional<std::shared_ptr<AgentInbox>>> get_agent_inbox(std::string session_id,
                                                                          std::string team_name,
                                                                          std::string agent_id);
  async::Task<void> unregister_agent_inbox(std::string session_id, std::string team_name,
                                           std::string agent_id);
  async::Task<void> remove_team_inboxes(std::string session_id, std::string team_name);
  async::Task<void> clear_session(std::string session_id);

 private:
  async::AsyncMutex mutex_;
  std::map<std::string, std::map<std::string, std::map<std::string, std::shared_ptr<AgentInbox>>>> inboxes_;
};

}  // namespace tarvo::runtime::agent
