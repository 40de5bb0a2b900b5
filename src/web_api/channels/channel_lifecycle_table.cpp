// Each platform's channel operations. A platform that brings its own sets them in its line below; the rest
// answer as a channel that is not set up.
#include "common/async/task.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_registration.h"
#include "web_api/channels/whatsapp_channel.h"
#include "web_api/channels/telegram_channel.h"
#include "web_api/channels/dingtalk_channel.h"
#include "web_api/channels/dingtalk_registration.h"
#include "web_api/channels/feishu_channel.h"
#include "web_api/channels/wechat_channel.h"
#include "web_api/channels/wechat_registration.h"
#include "web_api/channels/wecom_channel.h"

namespace tarvo::web_api {

namespace {

ChannelLifecycle defaults_for(runtime::events::ImPlatform platform) {
  ChannelLifecycle ops;
  ops.start = unconfigured_channel_start(platform);
  ops.stop = stop_slot_connector(platform);
  ops.restore = restore_from_stored_config(platform);
  ops.begin_registration = unconfigured_registration_begin(platform);
  ops.poll_registration = unconfigured_registration_poll(platform);
  return ops;
}

}  // namespace

std::array<ChannelLifecycle, 6> default_channel_lifecycles() {
  using P = runtime::events::ImPlatform;
  std::array<ChannelLifecycle, 6> table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = defaults_for(static_cast<P>(i));
  auto& dingtalk = table[static_cast<std::size_t>(P::Dingtalk)];
  auto& feishu = table[static_cast<std::size_t>(P::Feishu)];
  auto& wecom = table[static_cast<std::size_t>(P::Wecom)];
  auto& wechat = table[static_cast<std::size_t>(P::Wechat)];
  auto& telegram = table[static_cast<std::size_t>(P::Telegram)];
  auto& whatsapp = table[static_cast<std::size_t>(P::Whatsapp)];

  // The registrations the channel core runs itself.
  feishu.begin_registration = begin_feishu_channel_registration;
  feishu.poll_registration = poll_feishu_channel_registration;
  wechat.begin_registration = begin_wechat_channel_registration;
  wechat.poll_registration = poll_wechat_scan_session;  // replaced below by the login's own poll
  whatsapp.poll_registration = poll_whatsapp_pairing;

  // Each platform's own operations, one block per platform (start, stop, restore, registration).
  whatsapp.start = [](std::shared_ptr<WebApiState> state) {
    return start_whatsapp_channel(std::move(state), false);
  };
  whatsapp.stop = stop_whatsapp_channel;
  whatsapp.begin_registration = begin_whatsapp_registration;
  telegram.start = start_telegram_channel;
  telegram.stop = stop_telegram_channel;
  telegram.restore = restore_telegram_channel;
  dingtalk.start = start_dingtalk_channel;
  dingtalk.stop = stop_dingtalk_channel;
  dingtalk.begin_registration = begin_dingtalk_channel_registration;
  dingtalk.poll_registration = poll_dingtalk_channel_registration;
  feishu.start = start_feishu_channel;
  feishu.stop = stop_feishu_channel;
  wechat.start = start_wechat_channel;
  wechat.stop = stop_wechat_channel;
  wechat.poll_registration = poll_qr_status;

  wecom.start = start_wecom_channel;
  wecom.stop = stop_wecom_channel;
  wecom.begin_registration = begin_wecom_channel_registration;
  return table;
}

}  // namespace tarvo::web_api
