#pragma once
// The Feishu platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::feishu {

inline constexpr runtime::events::ImPlatform kFeishuPlatform{"feishu"};

}  // namespace tarvo::connector::im::feishu
