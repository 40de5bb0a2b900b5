#pragma once
// The IM channels that follow a conversation's events, one map per channel kind.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/events/pending_item.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::async {
template <class T>
class Sender;
}  // namespace tarvo::async

namespace tarvo::web_api {

// One IM channel's followers: conversation id -> the channel's event sender. A writer that fails half-way
// poisons the map; readers then see it as empty.
class ChannelSubscribers {
 public:
  ChannelSubscribers();
  ~ChannelSubscribers();

  std::optional<async::Sender<HostEvent>> sender_for(const std::string& conversation_id) const;
  void set(std::string conversation_id, async::Sender<HostEvent> sender);
  void remove(const std::string& conversation_id);
  // The running channel's own sender, for conversations it takes up without a message of this start (a
  // turn put back from the queue after a restart); cleared with the routes.
  void set_channel_sender(async::Sender<HostEvent> sender);
  // Routes the conversation to the channel's own sender unless it has a route; whether it has one now.
  bool follow(const std::string& conversation_id);
  // Every route goes (a channel's stop); a poisoned map stays as it is.
  void clear();
  void poison();

 private:
  struct Senders;  // the map, beside the functions: its senders' type is the channel's whole header
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Senders> senders_;
  bool poisoned_ = false;
};
// One map per listed IM platform.
using ChannelSubscriberMaps = std::map<runtime::events::ImPlatform, std::shared_ptr<ChannelSubscribers>>;
ChannelSubscriberMaps make_channel_subscriber_maps();

}  // namespace tarvo::web_api
