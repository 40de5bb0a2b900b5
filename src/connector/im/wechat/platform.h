#pragma once
// The WeChat platform as the platform-independent channel code sees it (shared/platform_descriptor.h).
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im::wechat {

shared::ImPlatformDescriptor wechat_platform_descriptor();

}  // namespace tarvo::connector::im::wechat
