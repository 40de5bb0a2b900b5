// The channel side of each platform of the one list (connector/im/im_platform_list.h), in its order; a
// platform added by a test comes after them and has its line in both layers' lists, which
// im_channel_list_mismatch checks. Each platform's channel operations come from its descriptor; what it
// leaves empty answers as a channel that is not set up.
#include <algorithm>
#include <string>

#include "common/async/task.h"
#include "connector/im/im_platform_list.h"
#include "connector/im/shared/im_platform_list.h"
#include "web_api/channels/channel_descriptor.h"
#include "web_api/channels/channel_lifecycle.h"

namespace tarvo::web_api {
TARVO_IM_PLATFORMS(TARVO_IM_CHANNEL_DECLARATION)
}  // namespace tarvo::web_api

namespace tarvo::web_api {

namespace {

// Where the platform stands in the platforms' own list; after all of them when it is not there.
std::size_t platform_rank(const std::vector<runtime::events::ImPlatform>& platforms,
                          runtime::events::ImPlatform platform) {
  return static_cast<std::size_t>(std::find(platforms.begin(), platforms.end(), platform) - platforms.begin());
}

std::vector<ImChannelDescriptor>& listed() {
  static std::vector<ImChannelDescriptor> list = [] {
    std::vector<ImChannelDescriptor> all = {TARVO_IM_PLATFORMS(TARVO_IM_CHANNEL_DESCRIPTOR)};
    for (const ImChannelDescriptor& d : all) set_im_turn_hooks(d.platform, d.turn_hooks);
    return all;
  }();
  return list;
}

}  // namespace

const std::vector<ImChannelDescriptor>& im_channel_descriptors() { return listed(); }

void add_im_channel_descriptor(ImChannelDescriptor descriptor) {
  std::vector<ImChannelDescriptor>& list = listed();
  set_im_turn_hooks(descriptor.platform, descriptor.turn_hooks);
  list.push_back(std::move(descriptor));
}

void remove_im_channel_descriptor(runtime::events::ImPlatform platform) {
  set_im_turn_hooks(platform, ImTurnHooks{});
  std::erase_if(listed(), [platform](const ImChannelDescriptor& d) { return d.platform == platform; });
}

std::optional<std::string> im_channel_list_mismatch() {
  const std::vector<runtime::events::ImPlatform> platforms = connector::im::shared::im_platforms();
  const std::vector<ImChannelDescriptor>& channels = im_channel_descriptors();
  for (runtime::events::ImPlatform platform : platforms) {
    const auto count = std::count_if(channels.begin(), channels.end(),
                                     [&](const ImChannelDescriptor& d) { return d.platform == platform; });
    if (count != 1)
      return std::string(platform.id()) + " has " + std::to_string(count) + " channel descriptors, not one";
  }
  for (const ImChannelDescriptor& channel : channels)
    if (platform_rank(platforms, channel.platform) == platforms.size())
      return std::string(channel.platform.id()) + " has a channel descriptor but is no listed platform";
  return std::nullopt;
}

const ImChannelDescriptor& im_channel_descriptor(runtime::events::ImPlatform platform) {
  for (const ImChannelDescriptor& descriptor : im_channel_descriptors())
    if (descriptor.platform == platform) return descriptor;
  // Every platform of the connector list has its line here too (one line in each list); one that has none
  // answers as the first.
  return im_channel_descriptors().front();
}

std::map<runtime::events::ImPlatform, ChannelLifecycle> default_channel_lifecycles() {
  std::map<runtime::events::ImPlatform, ChannelLifecycle> table;
  for (const ImChannelDescriptor& descriptor : im_channel_descriptors()) {
    const runtime::events::ImPlatform platform = descriptor.platform;
    ChannelLifecycle ops = descriptor.lifecycle;
    if (!ops.start) ops.start = unconfigured_channel_start(platform);
    if (!ops.stop) ops.stop = stop_slot_connector(platform);
    if (!ops.restore) ops.restore = restore_from_stored_config(platform);
    if (!ops.begin_registration) ops.begin_registration = unconfigured_registration_begin(platform);
    if (!ops.poll_registration) ops.poll_registration = unconfigured_registration_poll(platform);
    table.emplace(platform, std::move(ops));
  }
  return table;
}

}  // namespace tarvo::web_api
