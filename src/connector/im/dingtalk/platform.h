#pragma once
// The DingTalk platform as the platform-independent channel code sees it (shared/platform_descriptor.h).
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im::dingtalk {

shared::ImPlatformDescriptor dingtalk_platform_descriptor();

}  // namespace tarvo::connector::im::dingtalk
