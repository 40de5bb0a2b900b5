#pragma once
// The WeCom platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::wecom {

inline constexpr runtime::events::ImPlatform kWecomPlatform{"wecom"};

}  // namespace tarvo::connector::im::wecom
