#pragma once
// The WeChat platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::wechat {

inline constexpr runtime::events::ImPlatform kWechatPlatform{"wechat"};

}  // namespace tarvo::connector::im::wechat
