#pragma once
// The IM platforms' id texts, registered for the tests of the layers below the platform list (which link
// none of the platforms), in the list's order: records that name a platform read there as in the program.
#include "runtime/events/im_platform.h"

namespace tarvo::testing::im_ids {

inline const runtime::events::ImPlatform kDingtalk = runtime::events::register_im_platform("dingtalk");
inline const runtime::events::ImPlatform kFeishu = runtime::events::register_im_platform("feishu");
inline const runtime::events::ImPlatform kWecom = runtime::events::register_im_platform("wecom");
inline const runtime::events::ImPlatform kWechat = runtime::events::register_im_platform("wechat");
inline const runtime::events::ImPlatform kTelegram = runtime::events::register_im_platform("telegram");
inline const runtime::events::ImPlatform kWhatsapp = runtime::events::register_im_platform("whatsapp");

}  // namespace tarvo::testing::im_ids
