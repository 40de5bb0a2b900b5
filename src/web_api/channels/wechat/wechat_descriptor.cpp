#include "web_api/channels/wechat/wechat_descriptor.h"

#include "common/async/task.h"
#include "connector/im/wechat/platform_id.h"
#include "web_api/channels/wechat/wechat_scan_start.h"
#include "web_api/channels/wechat/wechat_channel.h"
#include "web_api/channels/wechat/wechat_registration.h"

namespace tarvo::web_api {

ImChannelDescriptor wechat_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::wechat::kWechatPlatform;
  d.lifecycle.start = start_wechat_channel;
  d.lifecycle.stop = stop_wechat_channel;
  // The scan registration the channel core runs itself, polled by the login's own poll.
  d.lifecycle.begin_registration = begin_wechat_channel_registration;
  d.lifecycle.poll_registration = poll_qr_status;
  d.conversations_unavailable_text = "个人微信会话状态不可用";
  d.conversations_read_position = 3;
  return d;
}

}  // namespace tarvo::web_api
