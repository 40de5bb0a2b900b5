#include "web_api/channels/feishu/feishu_descriptor.h"

#include "common/async/task.h"
#include "connector/im/feishu/platform_id.h"
#include "web_api/channels/feishu/feishu_channel.h"
#include "web_api/channels/feishu/feishu_inbound.h"
#include "web_api/channels/feishu/feishu_registration.h"
#include "web_api/channels/feishu/feishu_reply_state.h"

namespace tarvo::web_api {

ImChannelDescriptor feishu_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::feishu::kFeishuPlatform;
  d.lifecycle.start = start_feishu_channel;
  d.lifecycle.stop = stop_feishu_channel;
  // The registration the channel core runs itself.
  d.lifecycle.begin_registration = begin_feishu_channel_registration;
  d.lifecycle.poll_registration = poll_feishu_channel_registration;
  d.turn_hooks = feishu_turn_hooks();
  d.turn_hooks.make_indicators = feishu_turn_indicators;
  d.conversations_unavailable_text = "飞书会话状态不可用";
  d.conversations_read_position = 1;
  return d;
}

}  // namespace tarvo::web_api
