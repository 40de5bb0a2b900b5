#pragma once
// The WhatsApp platform's identity: its id text, which its records, pending items and folders write.
#include "runtime/events/im_platform.h"

namespace tarvo::connector::im::whatsapp {

inline constexpr runtime::events::ImPlatform kWhatsappPlatform{"whatsapp"};

}  // namespace tarvo::connector::im::whatsapp
