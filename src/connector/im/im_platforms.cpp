// The one list of IM platforms: a new platform adds its descriptor's line here (in
// runtime::events::ImPlatform order).
#include "connector/im/dingtalk/platform.h"
#include "connector/im/feishu/platform.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/telegram/platform.h"
#include "connector/im/wechat/platform.h"
#include "connector/im/wecom/platform.h"
#include "connector/im/whatsapp/platform.h"

namespace tarvo::connector::im::shared {

namespace {

// The list is built on the first call and lives until the program ends. That first build also
// registers each built-in id; the returned value is dropped because the descriptors already carry
// their platform.
std::vector<ImPlatformDescriptor>& listed() {
  static std::vector<ImPlatformDescriptor> list = [] {
    std::vector<ImPlatformDescriptor> all = {
        dingtalk::dingtalk_platform_descriptor(), feishu::feishu_platform_descriptor(),
        wecom::wecom_platform_descriptor(),       wechat::wechat_platform_descriptor(),
        telegram::telegram_platform_descriptor(), whatsapp::whatsapp_platform_descriptor()};
    for (const ImPlatformDescriptor& d : all) (void)runtime::events::register_im_platform(d.platform.id());
    return all;
  }();
  return list;
}

}  // namespace

const std::vector<ImPlatformDescriptor>& im_platform_descriptors() { return listed(); }

void add_im_platform_descriptor(ImPlatformDescriptor descriptor) {
  // The descriptor is stored with the platform value that registration returns, so this has to
  // happen before it is moved into the list.
  descriptor.platform = runtime::events::register_im_platform(descriptor.platform.id());
  listed().push_back(std::move(descriptor));
}

void remove_im_platform_descriptor(runtime::events::ImPlatform platform) {
  // Every entry of that platform goes, and the id is unregistered only afterwards, so no listed
  // descriptor outlives its registration. A platform not listed erases nothing.
  std::erase_if(listed(), [platform](const ImPlatformDescriptor& d) { return d.platform == platform; });
  runtime::events::unregister_im_platform(platform.id());
}

}  // namespace tarvo::connector::im::shared
