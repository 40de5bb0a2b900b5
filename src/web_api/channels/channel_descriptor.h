#pragma once
// What the channel routes, the restore at start and sign-in ask of one IM platform, so that they never name
// one: its lifecycle operations, the routes it adds and how the shared routes answer for it. Each platform
// fills its own in web_api/channels/<platform>/ (`<platform>_channel_descriptor()`) and
// im_channel_descriptors() gives one for each platform of the one list (connector/im/im_platform_list.h),
// in its order.
#include <optional>
#include <string>
#include <vector>

#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {

class V1Router;

struct ImChannelDescriptor {
  runtime::events::ImPlatform platform;
  // Its operations; a member left empty answers as a channel that is not set up (the defaults of
  // channel_lifecycle.h).
  ChannelLifecycle lifecycle;
  // What it adds to the IM road into runs (im_turns.h); empty members keep the road's own way.
  ImTurnHooks turn_hooks;
  // Binds the routes only this platform has (none when empty).
  void (*register_routes)(V1Router& table) = nullptr;
  // GET /channels/conversations when its list cannot be read: "<名称>会话状态不可用".
  const char* conversations_unavailable_text = "";
  // When its list is read by GET /channels/conversations (smaller first); the first unreadable one answers.
  int conversations_read_position = 0;
  // DELETE /channels/{platform} publishes "unconfigured" for it.
  bool delete_publishes_unconfigured = false;
  // POST /channels/{platform}/registration refused with this text (the platform is set up otherwise).
  std::optional<const char*> registration_refusal;
  // POST /channels/{platform}/registration/{device_code}/poll refused: it does not register that way.
  bool refuses_registration_poll = false;
};

// Every platform's entry, in the platforms' order.
const std::vector<ImChannelDescriptor>& im_channel_descriptors();
// Adds a platform's entry after the listed ones (a test's own platform, beside its
// connector::im::shared::add_im_platform_descriptor); only before a server's state is made.
void add_im_channel_descriptor(ImChannelDescriptor descriptor);
void remove_im_channel_descriptor(runtime::events::ImPlatform platform);
// The first disagreement with the platforms' own list, said in a line: a platform with no channel
// descriptor or with more than one, or a descriptor of a platform not listed there. None when they agree.
std::optional<std::string> im_channel_list_mismatch();
// The platform's entry.
const ImChannelDescriptor& im_channel_descriptor(runtime::events::ImPlatform platform);

}  // namespace tarvo::web_api
