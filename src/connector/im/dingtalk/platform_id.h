#pragma once
// The DingTalk platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr runtime::events::ImPlatform kDingtalkPlatform{"dingtalk"};

}  // namespace tarvo::connector::im::dingtalk
