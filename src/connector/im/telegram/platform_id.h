#pragma once
// The Telegram platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::telegram {

inline constexpr runtime::events::ImPlatform kTelegramPlatform{"telegram"};

}  // namespace tarvo::connector::im::telegram
