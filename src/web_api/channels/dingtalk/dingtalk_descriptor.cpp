/*
 * Builds the descriptor that plugs DingTalk into the general channel code: its lifecycle calls,
 * turn hooks, routes and texts. It starts nothing itself; the functions it stores run when a user
 * of the descriptor calls them, and the greeting route is added only when register_routes is
 * called with a router.
 */
#include "web_api/channels/dingtalk/dingtalk_descriptor.h"

#include "common/async/task.h"
#include "connector/im/dingtalk/platform_id.h"
#include "web_api/channels/dingtalk/dingtalk_reply_state.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/dingtalk/dingtalk_channel.h"
#include "web_api/channels/dingtalk/dingtalk_registration.h"
#include "web_api/channels/dingtalk/dingtalk_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

void register_dingtalk_channel_routes(V1Router& table) {
  table.path("/channels/dingtalk/greeting",
             {api("POST", "post_channels_dingtalk_greeting", post_channels_dingtalk_greeting)});
}

}  // namespace

ImChannelDescriptor dingtalk_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::dingtalk::kDingtalkPlatform;
  d.lifecycle.start = start_dingtalk_channel;
  d.lifecycle.stop = stop_dingtalk_channel;
  d.lifecycle.begin_registration = begin_dingtalk_channel_registration;
  d.lifecycle.poll_registration = poll_dingtalk_channel_registration;
  // This assigns the whole set of hooks, so it must stay ahead of the two lines that set single
  // members; placed after them it would overwrite both.
  d.turn_hooks = dingtalk_turn_hooks();
  d.turn_hooks.make_indicators = dingtalk_turn_indicators;
  d.turn_hooks.make_feedback_cards = dingtalk_feedback_cards;
  d.register_routes = register_dingtalk_channel_routes;
  d.conversations_unavailable_text = "钉钉会话状态不可用";
  d.conversations_read_position = 4;
  d.delete_publishes_unconfigured = true;
  return d;
}

}  // namespace tarvo::web_api
