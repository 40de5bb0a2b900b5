#pragma once
// An attachment of a chat request as the turn reads it (the turn's own record); queued messages carry the
// shorter PendingAttachment, and chat_attachment_from_pending widens it.
#include "runtime/chat/chat_turn_host.h"
#include "runtime/events/pending_item.h"

namespace tarvo::runtime::pending {

inline constexpr const char* kUnknownAttachmentType = "application/octet-stream";

// kind "file" unless the item kept another; the file name is the path's last component (the whole path
// when it has none); an unknown type is application/octet-stream and an unknown size 0, while mimeType
// stays absent.
chat::ChatAttachmentRef chat_attachment_from_pending(const events::PendingAttachment& attachment);

}  // namespace tarvo::runtime::pending
