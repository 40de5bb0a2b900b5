#include "web_api/agent_runtimes/channel_subscribers.h"

#include <mutex>
#include <utility>

namespace tarvo::web_api {

std::optional<async::Sender<HostEvent>> ChannelSubscribers::sender_for(
    const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  if (poisoned_ || senders_.empty()) return std::nullopt;
  auto it = senders_.find(conversation_id);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

void ChannelSubscribers::set(std::string conversation_id, async::Sender<HostEvent> sender) {
  std::unique_lock lock(mutex_);
  senders_.insert_or_assign(std::move(conversation_id), std::move(sender));
}

void ChannelSubscribers::remove(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  senders_.erase(conversation_id);
}

void ChannelSubscribers::poison() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace tarvo::web_api
