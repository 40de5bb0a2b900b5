#pragma once
// The Telegram platform as the platform-independent channel code sees it (shared/platform_descriptor.h).
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im::telegram {

shared::ImPlatformDescriptor telegram_platform_descriptor();

}  // namespace tarvo::connector::im::telegram
