// The one list of IM platforms: a new platform adds its descriptor's line here (in ImPlatform order).
#include "connector/im/dingtalk/platform.h"
#include "connector/im/feishu/platform.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/telegram/platform.h"
#include "connector/im/wechat/platform.h"
#include "connector/im/wecom/platform.h"
#include "connector/im/whatsapp/platform.h"

namespace tarvo::connector::im::shared {

const std::vector<ImPlatformDescriptor>& im_platform_descriptors() {
  static const std::vector<ImPlatformDescriptor> list = {
      dingtalk::dingtalk_platform_descriptor(), feishu::feishu_platform_descriptor(),
      wecom::wecom_platform_descriptor(),       wechat::wechat_platform_descriptor(),
      telegram::telegram_platform_descriptor(), whatsapp::whatsapp_platform_descriptor()};
  return list;
}

}  // namespace tarvo::connector::im::shared
