#pragma once
// The IM channels that follow a conversation's events, one map per channel kind.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/async/channel.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

// One IM channel's followers: conversation id -> the channel's event sender. A writer that fails half-way
// poisons the map; readers then see it as empty.
class ChannelSubscribers {
 public:
  std::optional<async::Sender<HostEvent>> sender_for(const std::string& conversation_id) const;
  void set(std::string conversation_id, async::Sender<HostEvent> sender);
  void remove(const std::string& conversation_id);
  void poison();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, async::Sender<HostEvent>> senders_;
  bool poisoned_ = false;
};
inline constexpr std::size_t kChannelSubscriberMaps = 6;
using ChannelSubscriberMaps = std::array<std::shared_ptr<ChannelSubscribers>, kChannelSubscriberMaps>;

}  // namespace tarvo::web_api
