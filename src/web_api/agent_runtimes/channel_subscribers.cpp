#include "web_api/agent_runtimes/channel_subscribers.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/channel.h"
#include "connector/im/shared/im_platform_list.h"

namespace tarvo::web_api {

struct ChannelSubscribers::Senders {
  std::map<std::string, async::Sender<HostEvent>> by_conversation;
  std::optional<async::Sender<HostEvent>> channel;
};

ChannelSubscriberMaps make_channel_subscriber_maps() {
  return connector::im::shared::per_im_platform<std::shared_ptr<ChannelSubscribers>>(
      [] { return std::make_shared<ChannelSubscribers>(); });
}

ChannelSubscribers::ChannelSubscribers() : senders_(std::make_unique<Senders>()) {}
ChannelSubscribers::~ChannelSubscribers() = default;

std::optional<async::Sender<HostEvent>> ChannelSubscribers::sender_for(
    const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  const auto& senders = senders_->by_conversation;
  if (poisoned_ || senders.empty()) return std::nullopt;
  auto it = senders.find(conversation_id);
  if (it == senders.end()) return std::nullopt;
  return it->second;
}

void ChannelSubscribers::set(std::string conversation_id, async::Sender<HostEvent> sender) {
  std::unique_lock lock(mutex_);
  senders_->by_conversation.insert_or_assign(std::move(conversation_id), std::move(sender));
}

void ChannelSubscribers::remove(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  senders_->by_conversation.erase(conversation_id);
}

void ChannelSubscribers::set_channel_sender(async::Sender<HostEvent> sender) {
  std::unique_lock lock(mutex_);
  senders_->channel = std::move(sender);
}

bool ChannelSubscribers::follow(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return false;
  if (senders_->by_conversation.contains(conversation_id)) return true;
  if (!senders_->channel) return false;
  senders_->by_conversation.emplace(conversation_id, *senders_->channel);
  return true;
}

void ChannelSubscribers::clear() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return;
  senders_->by_conversation.clear();
  senders_->channel.reset();
}

void ChannelSubscribers::poison() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace tarvo::web_api
